// The lifecycle listener: on each inventory channel's reader thread it turns
// device connections, wireless-status, unified-battery and ADC events into
// reconcile triggers for the inventory watcher, never waiting on anything.
// A connection report that repeats the link a device is known to have is
// no event: anyone may ask a receiver to announce its devices again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/hid/route.hpp"
#include "device/inventory/state.hpp"
#include "hid/probe_cache.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/channel/observation/receiver.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::device::inventory {

// The receiver kind by which device connections are recognised on the
// node; none for a node that is no receiver.
using ObserverMode = std::optional<core::hid::route::ReceiverKind>;

class LifecycleObserver {
 public:
  struct Entry {
    hid::probe_cache::EventFeatureIndices indices;
    std::uint8_t device_index = 0;
  };
  // A paired device's radio link as a connection report states it.
  struct Link {
    bool online = false;
    std::uint16_t wireless_product_id = 0;
    friend bool operator==(const Link&, const Link&) = default;
  };
  struct ListedLink {
    std::uint8_t device_index = 0;
    Link link;
  };

  LifecycleObserver(rt::MpscSender<HidEventSource> t, ObserverMode m) : triggers(std::move(t)), mode(m) {}

  // The watcher's bounded trigger channel: only ever try-sent, from the
  // reader thread; a full or closed channel drops the trigger.
  rt::MpscSender<HidEventSource> triggers;
  mutable std::shared_mutex event_mutex;
  std::vector<Entry> event_indices;  // never pruned; one entry per device index
  std::atomic<std::uint32_t> arrival_suppression{0};
  ObserverMode mode;
  // Lifecycle events seen per device index since the channel opened,
  // counted whether or not their trigger found room in the channel.
  std::array<std::atomic<std::uint32_t>, 256> device_events{};

  // What the last full listing of a Unifying-family receiver on this
  // channel found: the receiver's unique id, its pairing count and the
  // announcements it drained. With the links, a later pass can list the
  // devices without asking the receiver to announce them again.
  struct Listing {
    std::optional<std::string> uid;
    std::uint8_t pairing_count = 0;
    std::vector<hidpp::channel::observation::ConnectionEvent> arrivals;
  };

  // The link of each device index as the receiver probe last listed it,
  // then as connection reports since have told it.
  mutable std::mutex link_mutex;
  std::array<std::optional<Link>, 256> links{};
  std::optional<Listing> listing;  // under link_mutex

  std::uint32_t events_of(std::uint8_t device_index) const noexcept { return device_events[device_index].load(); }
};

// The mode of a node by its ids.
ObserverMode observer_mode(std::uint16_t vendor_id, std::uint16_t product_id) noexcept;

// Upserts the indices of one device index.
void record_event_indices(LifecycleObserver& observer, std::uint8_t device_index,
                          hid::probe_cache::EventFeatureIndices indices);

// Replaces the known links with a receiver probe's listing; a device index
// it leaves out has no known link.
void record_links(LifecycleObserver& observer, std::span<const LifecycleObserver::ListedLink> listed);

// The last full listing, if any.
std::optional<LifecycleObserver::Listing> last_listing(const LifecycleObserver& observer);
void remember_listing(LifecycleObserver& observer, LifecycleObserver::Listing listing);

// The devices as the last full listing found them, with the links the
// connection reports since have told: one record per device index with a
// known link, in ascending order.
std::vector<hidpp::channel::observation::ConnectionEvent> listed_since(const LifecycleObserver& observer,
                                                                       const LifecycleObserver::Listing& listing);

// The source a report triggers, if any (the listener's decision, without the
// send).
std::optional<HidEventSource> classify(const LifecycleObserver& observer, const hidpp::HidppMessage& report,
                                       bool answered);

// The listener closure over one shared observer.
hidpp::channel::NotificationListener lifecycle_listener(std::shared_ptr<LifecycleObserver> observer);

// Raises the observer's arrival suppression while it lives, so the arrivals
// a probe provokes start no reconcile pass. A null observer raises nothing.
class ArrivalSuppression {
 public:
  explicit ArrivalSuppression(std::shared_ptr<LifecycleObserver> observer) noexcept;
  ArrivalSuppression(ArrivalSuppression&& o) noexcept : observer_(std::move(o.observer_)) {}
  ArrivalSuppression& operator=(ArrivalSuppression&&) = delete;
  ArrivalSuppression(const ArrivalSuppression&) = delete;
  ArrivalSuppression& operator=(const ArrivalSuppression&) = delete;
  ~ArrivalSuppression() { release(); }

  // Lowers the suppression now (idempotent).
  void release() noexcept;

 private:
  std::shared_ptr<LifecycleObserver> observer_;
};

}  // namespace quillfen::device::inventory
