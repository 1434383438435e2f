/*
 * Opens a device by pinging its root feature, and later fills a cache of typed feature objects
 * from the device's own feature table. `open` sends one probe, lets `open_matcher` pick the
 * message that answers it, and reads from that answer whether a HID++ 2.0 device, a HID++ 1.0
 * device or nothing usable is there. `enumerate_features` needs the root object that `open`
 * stores: it looks up FeatureSet through it, then reads the entries in index order through
 * `read_entry`. The objects end up in `features_`, which holds one object per type.
 */
#include "hidpp/device.hpp"

#include <atomic>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "hidpp/debug_form.hpp"
#include "hidpp/feature/feature_set.hpp"
#include "hidpp/protocol/v10.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::hidpp::device {

// `channel_` is dereferenced only for `Kind::Channel`, whose constructor is the one that fills it.
std::string Error::debug(bool alternate) const {
  switch (kind_) {
    case Kind::Channel: return detail::tuple_debug("Channel", channel_->debug(alternate), alternate);
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::UnsupportedProtocolVersion: return "UnsupportedProtocolVersion";
  }
  return "DeviceNotFound";
}

namespace {

// The probe's ping byte: a fresh one for each probe, never 0, so neither
// another reader's ping under the same header nor a late answer to an
// earlier probe of ours passes for this probe's answer.
std::uint8_t next_ping_byte() noexcept {
  // Shared by all probes of the process, so opens running at once draw different bytes; relaxed
  // order is enough because only the increment itself must be atomic.
  static std::atomic<std::uint8_t> counter{0};
  for (;;) {
    // `fetch_add` gives the old value: 0 yields 1, while 255 yields 256, which narrows to 0 and is
    // skipped, so the next turn yields 1.
    const auto b = static_cast<std::uint8_t>(counter.fetch_add(1, std::memory_order_relaxed) + 1);
    if (b != 0) return b;
  }
}

// Parameter 2 is the echoed ping byte. Parameters 0 and 1 are left out of the comparison because
// the answer carries the protocol version there.
bool answers_probe(const HidppMessage& probe, const HidppMessage& m) noexcept {
  return m.device_index() == probe.device_index() && m.feature_index() == 0x00 &&
         m.function_byte() == probe.function_byte() && m.param(2) == probe.param(2);
}

}  // namespace

// The returned matcher holds its own copy of the probe, so it does not depend on the caller's
// reference staying alive.
channel::pending::ReplyMatcher open_matcher(const HidppMessage& probe) {
  const std::uint8_t dev = probe.device_index();
  const std::uint8_t function_byte = probe.function_byte();
  return [probe, dev, function_byte](const HidppMessage& m) {
    if (m.device_index() != dev) return false;
    // Another reader's ping under our header echoes another byte: not ours.
    if (answers_probe(probe, m)) return true;
    // A HID++ 1.0 device answers the probe with its short error report.
    return m.is_short() && m.sub_id() == protocol::v10::kErrorSubId && m.byte(2) == 0x00 && m.byte(3) == function_byte;
  };
}

// The channel comes in by value, so the coroutine keeps it alive while it waits for the reply. It
// must not be null.
asio::awaitable<std::expected<Device, Error>> Device::open(std::shared_ptr<channel::HidppChannel> channel,
                                                           std::uint8_t device_index) {
  const std::uint8_t software_id = channel->take_software_id();
  // Feature index 0 is the root feature, and its function 1 is the ping, which returns the version
  // and echoes the third parameter byte.
  const RequestHeader header{device_index, 0x00, 1, software_id};
  const HidppMessage probe = pack(header, std::array<std::uint8_t, 3>{0, 0, next_ping_byte()});

  auto reply = co_await channel::HidppChannel::request(channel, probe, open_matcher(probe), false);
  if (!reply) co_return std::unexpected(Error::channel(std::move(reply.error())));

  // The matcher lets just two forms through, so a reply that fails this test is the HID++ 1.0
  // error report.
  if (answers_probe(probe, *reply)) {
    Device device;
    // The root handle copies `channel`, so this has to come before the move into `device.channel_`
    // below; after it the handle would get a null channel.
    device.root_ = std::make_shared<feature::root::Root>(
        feature::root::Root{feature::FeatureHandle{channel, device_index, 0}});
    // Cached under its type as well, so `feature<Root>()` and `root()` give the same object.
    device.features_.emplace(std::type_index(typeid(feature::root::Root)), device.root_);
    device.channel_ = std::move(channel);
    device.device_index_ = device_index;
    device.protocol_version_ = std::pair{reply->param(0), reply->param(1)};
    co_return device;
  }
  // The HID++ 1.0 error report: "invalid sub-id" means a HID++ 1.0 device.
  if (reply->byte(4) == static_cast<std::uint8_t>(protocol::v10::ErrorCode::InvalidSubId))
    co_return std::unexpected(Error::unsupported_protocol_version());
  co_return std::unexpected(Error::device_not_found());
}

// `try_emplace` leaves its argument alone when the type is already cached; the new object is then
// released with the parameter.
std::shared_ptr<void> Device::insert_feature(feature::FeatureObject object) {
  auto [it, inserted] = features_.try_emplace(object.type, std::move(object.object));
  return it->second;
}

// `operator[]` makes an empty slot for a new type, so the first object of a type gives back null.
std::shared_ptr<void> Device::replace_feature(feature::FeatureObject object) {
  auto& slot = features_[object.type];
  return std::exchange(slot, std::move(object.object));
}

namespace {

constexpr std::string_view kTarget = "hidpp::device";

// One table entry, re-asked while the channel loses it. A HID++ error or an
// undecodable reply is the device's answer and is not re-asked.
asio::awaitable<std::expected<feature::FeatureSetEntry, hidpp::Error>> read_entry(feature::FeatureHandle handle,
                                                                                 std::uint8_t device_index,
                                                                                 std::uint8_t index,
                                                                                 EnumerationTimings timings) {
  // The last channel error seen. A timeout does not clear it: if attempt 1 fails in the channel
  // and attempts 2 to 4 time out, the error of attempt 1 is returned.
  std::optional<hidpp::Error> latest;
  for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
    auto outcome = co_await rt::with_timeout(timings.attempt, feature::feature_set::get_feature_id(handle, index));
    if (!outcome) {
      QF_TRACE(kTarget, "feature-table read timed out — re-asking",
               {{"index", device_index}, {"slot", index}, {"attempt", attempt}});
    } else if (outcome->has_value()) {
      co_return std::move(**outcome);
    } else if (outcome->error().kind() != hidpp::Error::Kind::Channel) {
      co_return std::unexpected(std::move(outcome->error()));
    } else {
      latest.emplace(std::move(outcome->error()));
    }
    // No pause after the last attempt. With the defaults an entry takes at most about 4 × 700 + 3
    // × 120 = 3160 ms.
    if (attempt < timings.attempts) {
      asio::steady_timer pause(co_await asio::this_coro::executor, timings.pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  if (latest) co_return std::unexpected(std::move(*latest));
  // Reached when no attempt left a channel error: each one timed out, or `attempts` was below 1.
  co_return std::unexpected(hidpp::Error::channel(channel::Error::timeout()));
}

}  // namespace

// The coroutine uses `this` across its waits, so the Device must neither move nor die before it
// ends. If an entry fails, the objects cached so far stay, but the table is not returned.
asio::awaitable<std::expected<std::optional<std::vector<FeatureTableEntry>>, hidpp::Error>>
Device::enumerate_features(EnumerationTimings timings) {
  using Result = std::expected<std::optional<std::vector<FeatureTableEntry>>, hidpp::Error>;
  auto lookup = co_await feature::root::get_feature(root_->handle, feature::FeatureId::FeatureSet);
  if (!lookup) co_return Result(std::unexpected(std::move(lookup.error())));
  if (!lookup->has_value()) co_return Result(std::optional<std::vector<FeatureTableEntry>>{});

  const std::uint8_t set_index = (*lookup)->index;
  // Replaced, not inserted, so a repeated enumeration does not keep an object with an older index.
  replace_feature(feature::feature_set::make_object(channel_, device_index_, set_index));
  const feature::FeatureHandle set_handle{channel_, device_index_, set_index};

  auto count = co_await feature::feature_set::get_count(set_handle);
  if (!count) co_return Result(std::unexpected(std::move(count.error())));
  QF_TRACE(kTarget, "enumerating feature table", {{"index", device_index_}, {"count", *count}});

  std::vector<FeatureTableEntry> table;
  // Wider than the count byte, so a count of 255 ends.
  for (unsigned index = 1; index <= *count; ++index) {
    // Index 0 is skipped because it is Root, which `open` has cached; a count of 3 reads indices
    // 1, 2 and 3.
    const auto feature_index = static_cast<std::uint8_t>(index);
    auto entry = co_await read_entry(set_handle, device_index_, feature_index, timings);
    if (!entry) co_return Result(std::unexpected(std::move(entry.error())));
    QF_TRACE(kTarget, "feature",
             {{"index", device_index_},
              {"slot", feature_index},
              {"id", core::text::hex4(entry->feature_id)},
              {"version", entry->version}});
    // Entries with unknown ids are recorded too, which keeps position p equal to feature index p +
    // 1.
    table.push_back(FeatureTableEntry{entry->feature_id, entry->feature_type, entry->version});
    // Its object was cached before the loop; building it again would displace that one.
    if (entry->feature_id == feature::to_u16(feature::FeatureId::FeatureSet)) continue;
    for (auto& object :
         feature::build_feature_objects(channel_, device_index_, entry->feature_id, entry->version, feature_index))
      replace_feature(std::move(object));
  }
  co_return Result(std::optional<std::vector<FeatureTableEntry>>(std::move(table)));
}

}  // namespace quillfen::hidpp::device
