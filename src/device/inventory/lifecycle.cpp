/*
 * Decides which channel messages become reconcile triggers and keeps the per-device state the
 * decision rests on. The listener hands each message to `classify`, which tries it as a connection
 * report against the known links, then as a feature event against the recorded feature indices.
 * The links and the last listing share `link_mutex`, the feature indices have `event_mutex`, and
 * the counters are atomic.
 */
#include "device/inventory/lifecycle.hpp"

#include <mutex>

#include "hidpp/channel/observation/receiver.hpp"
#include "hidpp/feature/unified_battery.hpp"
#include "hidpp/feature/wireless_device_status.hpp"

namespace quillfen::device::inventory {

namespace {

using hid::probe_cache::EventFeatureIndices;

using Link = LifecycleObserver::Link;
using hidpp::channel::observation::ConnectionEvent;

struct ReportedLink {
  std::uint8_t device_index = 0;
  Link link;
};

// The link a device-connection report states, by the node's receiver kind;
// none for any other report.
std::optional<ReportedLink> reported_link(const LifecycleObserver& observer, const hidpp::HidppMessage& m) {
  if (!observer.mode) return std::nullopt;
  const auto c = hidpp::channel::observation::device_connection(*observer.mode, m);
  if (!c) return std::nullopt;
  return ReportedLink{c->device_index, Link{c->link_established, c->wireless_product_id}};
}

// A device index with no known link equals no report, so its first report counts as a change.
bool repeats_known_link(const LifecycleObserver& observer, const ReportedLink& r) {
  std::lock_guard lock(observer.link_mutex);
  return observer.links[r.device_index] == r.link;
}

void remember_link(LifecycleObserver& observer, const ReportedLink& r) {
  std::lock_guard lock(observer.link_mutex);
  observer.links[r.device_index] = r.link;
}

}  // namespace

ObserverMode observer_mode(std::uint16_t vendor_id, std::uint16_t product_id) noexcept {
  return core::hid::route::receiver_kind(vendor_id, product_id);
}

void record_event_indices(LifecycleObserver& observer, std::uint8_t device_index, EventFeatureIndices indices) {
  // Exclusive, because `push_back` may move the entries while `classify` holds a pointer to one
  // under its shared lock.
  std::unique_lock lock(observer.event_mutex);
  for (auto& entry : observer.event_indices) {
    if (entry.device_index == device_index) {
      entry.indices = indices;
      return;
    }
  }
  observer.event_indices.push_back({indices, device_index});
}

void record_links(LifecycleObserver& observer, std::span<const LifecycleObserver::ListedLink> listed) {
  std::lock_guard lock(observer.link_mutex);
  // Cleared and refilled under one lock, so the reader thread cannot compare a report with a
  // half-built listing.
  observer.links.fill(std::nullopt);
  for (const auto& l : listed) observer.links[l.device_index] = l.link;
}

std::optional<LifecycleObserver::Listing> last_listing(const LifecycleObserver& observer) {
  std::lock_guard lock(observer.link_mutex);
  return observer.listing;
}

void remember_listing(LifecycleObserver& observer, LifecycleObserver::Listing listing) {
  std::lock_guard lock(observer.link_mutex);
  observer.listing = std::move(listing);
}

// Takes `link_mutex` itself, so the caller must not hold it; the mutex is not recursive.
std::vector<ConnectionEvent> listed_since(const LifecycleObserver& observer,
                                          const LifecycleObserver::Listing& listing) {
  std::vector<ConnectionEvent> out;
  std::lock_guard lock(observer.link_mutex);
  for (std::size_t index = 0; index < observer.links.size(); ++index) {
    const auto& link = observer.links[index];
    if (!link) continue;
    ConnectionEvent e;
    e.device_index = static_cast<std::uint8_t>(index);
    // The scan runs to the end, so the last announcement of an index wins. With none, the record
    // keeps its defaults apart from the index and the link fields set below.
    for (const auto& a : listing.arrivals)
      if (a.device_index == e.device_index) e = a;
    // The link is newer than the announcement: a device announced online that has since reported
    // offline comes out offline.
    e.link_established = link->online;
    e.wireless_product_id = link->wireless_product_id;
    out.push_back(e);
  }
  return out;
}

std::optional<HidEventSource> classify(const LifecycleObserver& observer, const hidpp::HidppMessage& m,
                                       bool answered) {
  if (answered) return std::nullopt;

  if (const auto connection = reported_link(observer, m)) {
    // A suppressed report yields no source, so the listener does not remember its link either.
    if (observer.arrival_suppression.load() != 0) return std::nullopt;
    if (repeats_known_link(observer, *connection)) return std::nullopt;
    return HidEventSource::ReceiverConnection;
  }

  std::shared_lock lock(observer.event_mutex);
  const EventFeatureIndices* indices = nullptr;
  for (const auto& entry : observer.event_indices)
    if (entry.device_index == m.device_index()) indices = &entry.indices;
  // In HID++ 2.0 a non-zero software id marks the reply to some program's request; events carry 0.
  if (!indices || m.software_id() != 0) return std::nullopt;
  const std::uint8_t feature = m.feature_index();
  if (indices->wireless_status == feature && hidpp::feature::wireless_device_status::decode_event(m))
    return HidEventSource::WirelessDeviceStatus;
  if (indices->unified_battery == feature &&
      hidpp::feature::unified_battery::parse_status(m.function(), m.param(0), m.param(1), m.param(2)))
    return HidEventSource::UnifiedBattery;
  if (m.function() == 0 && indices->adc_measurement == feature) return HidEventSource::AdcMeasurement;
  return std::nullopt;
}

hidpp::channel::NotificationListener lifecycle_listener(std::shared_ptr<LifecycleObserver> observer) {
  return hidpp::channel::make_listener([observer = std::move(observer)](const hidpp::HidppMessage& m, bool answered) {
    try {
      const auto source = classify(*observer, m, answered);
      // What a connection report stated is what the next one is measured
      // against, whether or not its trigger finds room in the channel.
      if (source == HidEventSource::ReceiverConnection) {
        // Stored only after `classify` has compared it; stored earlier, the report would match
        // itself and never trigger.
        if (const auto connection = reported_link(*observer, m)) remember_link(*observer, *connection);
      }
      if (source) {
        // Counted before the send, so whoever receives the trigger already finds the event in the
        // count.
        observer->device_events[m.device_index()].fetch_add(1);
        (void)observer->triggers.try_send(*source);
      }
    } catch (...) {
      // A trigger lost is recovered by the watcher's schedule; the reader
      // thread must go on.
    }
  });
}

ArrivalSuppression::ArrivalSuppression(std::shared_ptr<LifecycleObserver> observer) noexcept
    : observer_(std::move(observer)) {
  // A count, not a flag, so overlapping suppressions end only when the last one is released.
  if (observer_) observer_->arrival_suppression.fetch_add(1);
}

void ArrivalSuppression::release() noexcept {
  // The exchange leaves null behind, so a second call, or the destructor of a moved-from object,
  // lowers nothing.
  if (auto o = std::exchange(observer_, nullptr)) o->arrival_suppression.fetch_sub(1);
}

}  // namespace quillfen::device::inventory
