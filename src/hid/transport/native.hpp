// The native transport: the one implementation of `HidTransport`, over the
// hidraw backend. The agent's start-up makes its one and hands it down;
// tests build their own over a fake sysfs tree.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async_hid/backend/hidraw.hpp"
#include "async_hid/backend/hidraw/uevent.hpp"
#include "async_hid/device_info.hpp"
#include "hid/device_io.hpp"
#include "hid/recording.hpp"
#include "hid/transport.hpp"
#include "hidpp/channel.hpp"

namespace quillfen::hid::transport {

// One node record as the last enumeration produced it.
struct EnumeratedNode {
  async_hid::NodeInfo info;
};

struct NativeOptions {
  // Roots and node I/O; none: the real ones.
  std::shared_ptr<const async_hid::backend::hidraw::Backend> backend;
  async_hid::backend::hidraw::uevent::UeventOptions uevent;
  // The gate to read; none: the process-wide one.
  std::optional<device_io::DeviceIoGate> gate;
  std::shared_ptr<recording::NativeRecorder> recorder;
  hidpp::channel::Timings channel_timings;
};

class NativeTransport final : public HidTransport {
 public:
  explicit NativeTransport(NativeOptions options = {});
  NativeTransport(const NativeTransport&) = delete;
  NativeTransport& operator=(const NativeTransport&) = delete;
  ~NativeTransport() override;

  asio::awaitable<std::expected<std::vector<HidDeviceInfo>, Error>> enumerate_nodes() override;
  asio::awaitable<std::expected<std::vector<HidDeviceInfo>, Error>> enumerate_hidpp_nodes() override;
  asio::awaitable<std::expected<ChannelPtr, Error>> open_hidpp_channel(const HidDeviceInfo& info) override;
  asio::awaitable<std::expected<std::unique_ptr<RawDevice>, Error>> open_raw_device(
      const HidDeviceInfo& info) override;
  std::expected<std::unique_ptr<HotplugStream>, Error> watch_hotplug() override;
  // Read from sysfs on each call: the driver binds after the node appears.
  bool kernel_drives_hidpp(const std::string& node) const override;

  // Reads every node's records and replaces the registry with them.
  std::expected<std::vector<std::shared_ptr<const EnumeratedNode>>, Error> enumerate_backend_nodes();
  static HidDeviceInfo to_device_info(const EnumeratedNode& node);
  // A Logitech HID++ interface the host talks to directly (not one of a
  // device paired behind a receiver).
  bool is_host_facing_hidpp(const EnumeratedNode& node) const;
  std::shared_ptr<const EnumeratedNode> lookup_node(const HidDeviceInfo& info) const;
  std::size_t registry_size() const;

  // The synchronous bodies of the two opens.
  std::expected<ChannelPtr, Error> open_hidpp_channel_now(const HidDeviceInfo& info);
  std::expected<std::unique_ptr<RawDevice>, Error> open_raw_device_now(const HidDeviceInfo& info);

 private:
  struct Key {
    std::string id;
    std::uint16_t usage_page;
    std::uint16_t usage_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t seed;
    std::size_t operator()(const Key& k) const noexcept;
  };
  using Registry = std::unordered_map<Key, std::shared_ptr<const EnumeratedNode>, KeyHash>;

  std::expected<std::unique_ptr<RawDevice>, Error> open_plain_raw_device(const HidDeviceInfo& info);
  std::expected<ChannelPtr, Error> open_channel_steps(const HidDeviceInfo& info,
                                                     std::shared_ptr<hidpp::channel::ChannelObserver> observer,
                                                     bool& not_hidpp,
                                                     hidpp::channel::ReportSupport& support);

  std::shared_ptr<const async_hid::backend::hidraw::Backend> backend_;
  async_hid::backend::hidraw::uevent::UeventOptions uevent_;
  device_io::DeviceIoGate gate_;
  std::shared_ptr<recording::NativeRecorder> recorder_;
  hidpp::channel::Timings channel_timings_;
  std::size_t seed_;
  mutable std::mutex registry_mutex_;
  Registry registry_;
};

}  // namespace quillfen::hid::transport
