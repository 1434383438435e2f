// The opened hidraw node under a HID++ channel: report reads and writes on
// the node's halves, writes refused while host device I/O is suspended, and
// the node's disappearance noticed once.
#pragma once

#include <atomic>
#include <mutex>

#include "async_hid/backend/hidraw.hpp"
#include "async_hid/device_info.hpp"
#include "hid/device_io.hpp"
#include "hidpp/channel/raw.hpp"

namespace quillfen::hid::transport {

class NativeDevice final : public hidpp::channel::RawHidDevice {
 public:
  NativeDevice(async_hid::NodeInfo info, device_io::DeviceIoGate gate,
               async_hid::backend::hidraw::NodeReader reader, async_hid::backend::hidraw::NodeWriter writer);

  std::uint16_t vendor_id() const noexcept override { return info_.vendor_id; }
  std::uint16_t product_id() const noexcept override { return info_.product_id; }
  std::expected<void, hidpp::channel::RawErrorPtr> write(std::span<const std::uint8_t> report) override;
  std::expected<std::size_t, hidpp::channel::RawErrorPtr> write_counted(std::span<const std::uint8_t> report) override;
  std::expected<hidpp::channel::ReadOutcome, hidpp::channel::RawErrorPtr> read(
      std::span<std::uint8_t> buffer) override;
  int poll_fd() const noexcept override { return reader_.native_handle(); }
  bool connected() const noexcept override { return connected_.load(); }
  std::optional<hidpp::channel::ReportSupport> report_support() const override;
  std::expected<std::vector<std::uint8_t>, hidpp::channel::RawErrorPtr> read_report_descriptor() override;

  const async_hid::NodeInfo& info() const noexcept { return info_; }
  bool long_reports_only() const noexcept { return long_only_; }

 private:
  void mark_disconnected() noexcept;

  const async_hid::NodeInfo info_;
  const device_io::DeviceIoGate gate_;
  std::mutex read_lock_;
  async_hid::backend::hidraw::NodeReader reader_;
  std::mutex write_lock_;
  async_hid::backend::hidraw::NodeWriter writer_;
  const bool long_only_;
  std::atomic<bool> connected_{true};
};

// A backend error as the channel's raw error.
hidpp::channel::RawErrorPtr raw_error_from(async_hid::Error error);

}  // namespace quillfen::hid::transport
