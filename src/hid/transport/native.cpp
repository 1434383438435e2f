/*
 * Finds hidraw nodes and opens them as HID++ channels or write-only raw devices. Each successful
 * enumeration replaces the registry with a fresh snapshot, and opens look their node up there, so
 * a node has to be enumerated before it can be opened. The I/O gate is read again between the
 * steps of a scan or an open, because it can be suspended while they run. A channel also leases a
 * software id before it is handed out. With a recorder attached, an open registers a producer
 * first and reports its outcome afterwards.
 */
#include "hid/transport/native.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/hid/route.hpp"
#include "core/text.hpp"
#include "hid/transport/lock.hpp"
#include "hid/transport/native_device.hpp"
#include "log/log.hpp"

namespace quillfen::hid::transport {

namespace {

namespace hidraw = async_hid::backend::hidraw;
namespace uevent = async_hid::backend::hidraw::uevent;
namespace route = core::hid::route;

constexpr std::string_view kTarget = "quillfen_hid::transport";
// The numbers in this text repeat the range of kLeaseOrder and have to change along with it.
constexpr std::string_view kAllIdsLeased =
    "all 14 HID++ software ids on this node (2 to 15; 1 is the kernel's) are leased by this or other Quillfen "
    "processes — refusing an open that would share one";

Error suspended() { return Error::message(std::string(kIoSuspendedText)); }

// An open of the node's device file that failed; one this user may not
// open names its device file, so the inventory can say which.
Error open_failure(const hidraw::Backend& backend, const async_hid::NodeInfo& node, async_hid::Error error) {
  const int code = error.os_code();
  if (code != EACCES && code != EPERM) return transport_error_from(std::move(error));
  // When the device file cannot be worked out, the node's own path stands in, because
  // is_access_denied() recognises a denial by a non-empty file name.
  auto file = hidraw::dev_node_path(backend, node.id);
  return Error::access_denied(error.to_string(), file ? file->native() : node.id.path().native());
}

// The write-only raw device: the node's write half and a gate reader.
class PlainRawDevice final : public RawDevice {
 public:
  PlainRawDevice(hidraw::NodeWriter writer, device_io::DeviceIoGate gate)
      : writer_(std::move(writer)), gate_(std::move(gate)) {}

  asio::awaitable<std::expected<void, Error>> write(std::span<const std::uint8_t> report) override {
    // Read on every write, so a device opened earlier stops accepting reports once the gate is
    // suspended. A write already handed to the writer is not called back.
    if (gate_.is_suspended()) co_return std::unexpected(suspended());
    auto written = co_await writer_.write(report);
    if (!written) co_return std::unexpected(transport_error_from(std::move(written.error())));
    co_return std::expected<void, Error>{};
  }

 private:
  hidraw::NodeWriter writer_;
  device_io::DeviceIoGate gate_;
};

class NativeHotplugStream final : public HotplugStream {
 public:
  explicit NativeHotplugStream(uevent::UeventStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<HotplugKind> next() override {
    const auto event = co_await stream_.next();
    co_return event.kind;
  }
  std::optional<HotplugKind> try_next() override {
    if (auto event = stream_.try_next()) return event->kind;
    return std::nullopt;
  }

 private:
  uevent::UeventStream stream_;
};

std::size_t random_seed() {
  std::random_device rd;
  // Two 32-bit draws fill the two halves, which needs a 64-bit size_t: draws of 1 and 2 give
  // 0x100000002.
  return (static_cast<std::size_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::size_t NativeTransport::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.id) ^ seed;
  // Page and id are packed side by side before mixing, so page 0xFF00 with id 0x0001 enters as
  // 0xFF000001 and cannot be confused with the swapped pair.
  h ^= (static_cast<std::size_t>(k.usage_page) << 16 | k.usage_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Backend and gate fall back to the system's when the options leave them out. The registry's
// hasher copies seed_, so seed_ must be declared before registry_ in the class.
NativeTransport::NativeTransport(NativeOptions options)
    : backend_(options.backend ? std::move(options.backend) : hidraw::system_backend()),
      uevent_(std::move(options.uevent)),
      gate_(options.gate ? std::move(*options.gate) : device_io::DeviceIoGate::subscribe()),
      recorder_(std::move(options.recorder)),
      channel_timings_(options.channel_timings),
      seed_(random_seed()),
      registry_(0, KeyHash{seed_}) {}

NativeTransport::~NativeTransport() = default;

// The id is the node id's debug text. The registry keys use the same text, and lookup_node
// compares against it, so changing the form in one place alone would make every open report
// NotConnected.
HidDeviceInfo NativeTransport::to_device_info(const EnumeratedNode& node) {
  const auto& n = node.info;
  return HidDeviceInfo{n.id.debug(), n.name,       n.manufacturer, n.serial_number,
                       n.vendor_id,  n.product_id, n.usage_page,   n.usage_id};
}

std::expected<std::vector<std::shared_ptr<const EnumeratedNode>>, Error> NativeTransport::enumerate_backend_nodes() {
  if (gate_.is_suspended()) return std::unexpected(suspended());

  auto paths = hidraw::list_class_dirs(*backend_);
  if (!paths) return std::unexpected(transport_error_from(std::move(paths.error())));

  std::vector<std::shared_ptr<const EnumeratedNode>> nodes;
  for (auto& path : *paths) {
    auto records = hidraw::read_node_info(*backend_, std::move(path));
    // A node whose records cannot be read is skipped, so one bad node does not fail the whole
    // scan.
    if (!records) continue;  // this node only
    for (auto& record : *records) {
      if (record.vendor_id == route::kLogitechVendorId) {
        QF_DEBUG(kTarget, "logitech HID node",
                 {{"name", record.name},
                  {"pid", fmt::format("{:04x}", record.product_id)},
                  {"usage_page", fmt::format("0x{:04x}", record.usage_page)},
                  {"usage_id", fmt::format("0x{:04x}", record.usage_id)},
                  {"matched", route::is_hidpp_usage(record.usage_page, record.usage_id)}});
      }
      nodes.push_back(std::make_shared<const EnumeratedNode>(EnumeratedNode{std::move(record)}));
    }
  }

  // A suspension during the scan discards its result here, before the swap, and the previous
  // registry stays in use.
  if (gate_.is_suspended()) return std::unexpected(suspended());

  Registry fresh(nodes.size(), KeyHash{seed_});
  for (const auto& node : nodes) {
    // One node can give several records, told apart by usage page and id. If two records share the
    // whole key the later one wins here, while the returned list keeps both.
    fresh.insert_or_assign(Key{node->info.id.debug(), node->info.usage_page, node->info.usage_id}, node);
  }
  {
    std::lock_guard lock(registry_mutex_);
    registry_.swap(fresh);
  }
  return nodes;  // the old map goes with `fresh`, outside the lock
}

// The tests on the record's own fields come first, so the sysfs ancestor search runs only for
// nodes that pass them.
bool NativeTransport::is_host_facing_hidpp(const EnumeratedNode& node) const {
  const auto& info = node.info;
  if (info.vendor_id != route::kLogitechVendorId) return false;
  if (!route::is_hidpp_usage(info.usage_page, info.usage_id)) return false;
  // A light's long-only collection is a raw route's, not a channel's.
  const bool light = info.product_id == 0xC900 || info.product_id == 0xC901;
  if (light && route::is_long_only_usage(info.usage_page, info.usage_id)) return false;
  const std::string name = info.id.path().filename().native();
  // Without a usable name the ancestors cannot be searched. Such a node counts as host-facing, as
  // does one whose search gives no answer.
  if (name.empty() || !core::text::is_utf8(name)) return true;
  // A Logitech HID device above it in sysfs is a receiver, whichever its
  // product: the node is a paired device's, reached through the receiver.
  return !hidraw::has_hid_ancestor(*backend_, name, route::kLogitechVendorId).value_or(false);
}

// Gives null for a node that the latest snapshot lacks. The returned pointer shares ownership, so
// the node outlives a registry swap that happens while it is being opened.
std::shared_ptr<const EnumeratedNode> NativeTransport::lookup_node(const HidDeviceInfo& info) const {
  Key key{info.id, info.usage_page, info.usage_id};
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(key);
  return it == registry_.end() ? nullptr : it->second;
}

std::size_t NativeTransport::registry_size() const {
  std::lock_guard lock(registry_mutex_);
  return registry_.size();
}

// The body never awaits: once started, the whole scan runs on the calling thread before the
// coroutine yields a result.
asio::awaitable<std::expected<std::vector<HidDeviceInfo>, Error>> NativeTransport::enumerate_nodes() {
  auto nodes = enumerate_backend_nodes();
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));
  std::vector<HidDeviceInfo> out;
  out.reserve(nodes->size());
  for (const auto& node : *nodes) out.push_back(to_device_info(*node));
  co_return out;
}

asio::awaitable<std::expected<std::vector<HidDeviceInfo>, Error>> NativeTransport::enumerate_hidpp_nodes() {
  auto nodes = enumerate_backend_nodes();
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));
  std::vector<HidDeviceInfo> out;
  for (const auto& node : *nodes) {
    // The filter shapes only this list. The registry still holds the nodes left out, so they can
    // be opened as raw devices.
    if (is_host_facing_hidpp(*node)) out.push_back(to_device_info(*node));
  }
  co_return out;
}

// An asio awaitable does not start until it is awaited, and info is held by reference, so the
// caller must keep it alive until then.
asio::awaitable<std::expected<ChannelPtr, Error>> NativeTransport::open_hidpp_channel(const HidDeviceInfo& info) {
  co_return open_hidpp_channel_now(info);
}

asio::awaitable<std::expected<std::unique_ptr<RawDevice>, Error>> NativeTransport::open_raw_device(
    const HidDeviceInfo& info) {
  co_return open_raw_device_now(info);
}

std::expected<ChannelPtr, Error> NativeTransport::open_hidpp_channel_now(const HidDeviceInfo& info) {
  std::shared_ptr<recording::RecorderObserver> observer;
  if (recorder_) {
    // Registration comes before any device access: a recorder that is closed, failed or full
    // refuses the open, and the node is not touched.
    auto producer = recorder_->register_producer(recording::ProducerKind::Channel, info);
    if (!producer) return std::unexpected(Error::message(producer.error().to_string()));
    // This reference is held until the function returns. If the open fails, the observer's
    // destructor therefore sends ChannelClosed after the ChannelOpenEnded recorded below, not
    // before it.
    observer = std::make_shared<recording::RecorderObserver>(recorder_, *producer);
  }
  bool not_hidpp = false;
  hidpp::channel::ReportSupport support;
  auto result = open_channel_steps(info, observer, not_hidpp, support);
  if (observer) {
    using Outcome = recording::ChannelOpenOutcome;
    // A node that is not HID++ is a successful result holding a null channel, so result alone
    // cannot tell it from an opened one; not_hidpp does.
    Outcome outcome = !result   ? Outcome{Outcome::Kind::Failed, {}, result.error().to_string()}
                      : not_hidpp ? Outcome{Outcome::Kind::NotHidpp, {}, {}}
                                  : Outcome{Outcome::Kind::Opened, support, {}};
    recorder_->record(observer->producer(), recording::RecorderEvent::Kind::ChannelOpenEnded, std::move(outcome));
  }
  return result;
}

// Returns a channel, a null channel with not_hidpp set, or an error. support is filled in only
// when a channel is returned.
std::expected<ChannelPtr, Error> NativeTransport::open_channel_steps(
    const HidDeviceInfo& info, std::shared_ptr<hidpp::channel::ChannelObserver> observer, bool& not_hidpp,
    hidpp::channel::ReportSupport& support) {
  if (gate_.is_suspended()) return std::unexpected(suspended());
  auto node = lookup_node(info);
  if (!node) return std::unexpected(Error::not_connected());
  if (gate_.is_suspended()) return std::unexpected(suspended());
  auto opened = hidraw::open_node(*backend_, node->info);
  if (!opened) return std::unexpected(open_failure(*backend_, node->info, std::move(opened.error())));
  if (gate_.is_suspended()) return std::unexpected(suspended());  // the halves close here

  // The device gets its own copy, and the share in the registry's node is dropped. Key, name and
  // vendor are taken before the copy is moved into the device.
  async_hid::NodeInfo copy = node->info;
  node.reset();
  const std::string key = node_lock_key(copy.id.debug());
  const std::string name = copy.name;
  const std::uint16_t vendor = copy.vendor_id;
  auto device = std::make_unique<NativeDevice>(std::move(copy), gate_, std::move(opened->first),
                                               std::move(opened->second));
  auto channel = hidpp::channel::open_channel(std::move(device), std::move(observer), channel_timings_);
  // Any failure of open_channel is taken to mean that the node does not speak HID++; the reason
  // goes only to the debug log.
  if (!channel) {
    QF_DEBUG(kTarget, "not a HID++ channel", {{"name", name}, {"error", channel.error().debug()}});
    not_hidpp = true;
    return ChannelPtr{};
  }
  // Leased after the channel has opened, so a node that turns out not to be HID++ uses up none of
  // the fourteen ids.
  auto lease = lease_software_id(key);
  if (!lease) {
    channel->reset();  // stops and joins its reader before we answer
    return std::unexpected(Error::message(std::string(kAllIdsLeased)));
  }
  // Read into a local first, because the call below also moves the lease and the order in which
  // arguments are evaluated is not fixed.
  const std::uint8_t id = lease->id();
  (*channel)->set_software_id_mode(
      hidpp::channel::SoftwareIdMode::leased(id, hidpp::channel::LeaseGuard(std::move(*lease))));
  // Has to be read before the next line moves the channel away.
  support = {(*channel)->short_supported(), (*channel)->long_supported()};
  ChannelPtr shared(std::move(*channel));
  QF_DEBUG(kTarget, "opened HID++ channel", {{"name", name}, {"vid", fmt::format("{:04x}", vendor)}});
  return shared;
}

// Skips the HID++ usage test and takes no software id, so a raw device can be opened on any node
// in the registry.
std::expected<std::unique_ptr<RawDevice>, Error> NativeTransport::open_plain_raw_device(const HidDeviceInfo& info) {
  if (gate_.is_suspended()) return std::unexpected(suspended());
  auto node = lookup_node(info);
  if (!node) return std::unexpected(Error::not_connected());
  auto opened = hidraw::open_node(*backend_, node->info);
  if (!opened) return std::unexpected(open_failure(*backend_, node->info, std::move(opened.error())));
  node.reset();
  // Returning here destroys both opened halves, so a suspension during the open leaves no handle
  // behind.
  if (gate_.is_suspended()) return std::unexpected(suspended());
  // The read half goes now; the write half keeps the node open.
  auto writer = std::move(opened->second);
  { auto reader = std::move(opened->first); }
  return std::make_unique<PlainRawDevice>(std::move(writer), gate_);
}

std::expected<std::unique_ptr<RawDevice>, Error> NativeTransport::open_raw_device_now(const HidDeviceInfo& info) {
  if (!recorder_) return open_plain_raw_device(info);
  auto producer = recorder_->register_producer(recording::ProducerKind::Raw, info);
  if (!producer) return std::unexpected(Error::message(producer.error().to_string()));
  using Outcome = recording::RawOpenOutcome;
  auto plain = open_plain_raw_device(info);
  if (!plain) {
    recorder_->record(*producer, recording::RecorderEvent::Kind::RawOpenEnded,
                      Outcome{Outcome::Kind::Failed, plain.error().to_string()});
    // No RecordingRawDevice exists yet whose destructor would do this; without the call the
    // producer would stay in the active count for good.
    recorder_->close_producer(*producer, recording::ProducerKind::Raw);
    return std::unexpected(std::move(plain.error()));
  }
  // Recorded before the device is handed out, so RawOpenEnded comes ahead of its first RawWritten.
  recorder_->record(*producer, recording::RecorderEvent::Kind::RawOpenEnded, Outcome{Outcome::Kind::Opened, {}});
  return std::make_unique<recording::RecordingRawDevice>(std::move(*plain), recorder_, *producer);
}

// The gate is not consulted, so a watch can be started while host device I/O is suspended.
std::expected<std::unique_ptr<HotplugStream>, Error> NativeTransport::watch_hotplug() {
  auto stream = uevent::watch_uevents(*backend_, uevent_);
  if (!stream) return std::unexpected(transport_error_from(std::move(stream.error())));
  return std::make_unique<NativeHotplugStream>(std::move(*stream));
}

}  // namespace quillfen::hid::transport
