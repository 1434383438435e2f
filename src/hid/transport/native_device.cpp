/*
 * Adapts an opened hidraw node to the raw device interface that a HID++ channel reads and writes
 * through. Reads and writes take separate locks, so a slow write does not hold up the reader, and
 * either side can record the loss of the node in one shared flag. Backend errors are wrapped as
 * raw errors on their way out. The suspension gate is consulted for writes only; reads carry on
 * while it is closed.
 */
#include "hid/transport/native_device.hpp"

#include "core/hid/route.hpp"
#include "hid/transport.hpp"
#include "log/log.hpp"

namespace quillfen::hid::transport {

namespace {

class BackendRawError final : public hidpp::channel::RawError {
 public:
  explicit BackendRawError(async_hid::Error error) : error_(std::move(error)) {}
  std::string debug() const override { return error_.debug(); }
  std::string message() const override { return error_.to_string(); }

 private:
  async_hid::Error error_;
};

}  // namespace

hidpp::channel::RawErrorPtr raw_error_from(async_hid::Error error) {
  return std::make_unique<BackendRawError>(std::move(error));
}

NativeDevice::NativeDevice(async_hid::NodeInfo info, device_io::DeviceIoGate gate,
                           async_hid::backend::hidraw::NodeReader reader,
                           async_hid::backend::hidraw::NodeWriter writer)
    : info_(std::move(info)),
      gate_(std::move(gate)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      long_only_(core::hid::route::is_long_only_usage(info_.usage_page, info_.usage_id)) {}

// The exchange makes the first thread to see the loss the one that logs it. The flag never goes
// back to true, so a node that returns needs a new device object.
void NativeDevice::mark_disconnected() noexcept {
  if (!connected_.exchange(false)) return;
  QF_DEBUG("quillfen_hid::transport", "HID channel disconnected", {{"name", info_.name}});
}

std::expected<void, hidpp::channel::RawErrorPtr> NativeDevice::write(std::span<const std::uint8_t> report) {
  auto written = write_counted(report);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<std::size_t, hidpp::channel::RawErrorPtr> NativeDevice::write_counted(
    std::span<const std::uint8_t> report) {
  if (gate_.is_suspended()) return std::unexpected(std::make_unique<IoSuspended>());
  std::lock_guard lock(write_lock_);
  // The gate may have closed while this write waited for the lock.
  if (gate_.is_suspended()) return std::unexpected(std::make_unique<IoSuspended>());
  // Runs on the channel's writer thread: blocking here holds no executor.
  auto written = writer_.write_blocking(report);
  if (written) return *written;
  // The error is questioned before it is moved into the wrapper. Unlike a read, a write still
  // returns the disconnect as an error.
  if (written.error().is_disconnected()) mark_disconnected();
  return std::unexpected(raw_error_from(std::move(written.error())));
}

std::expected<hidpp::channel::ReadOutcome, hidpp::channel::RawErrorPtr> NativeDevice::read(
    std::span<std::uint8_t> buffer) {
  std::lock_guard lock(read_lock_);
  auto n = reader_.read_now(buffer);
  if (n) {
    // An empty inner optional means no report was waiting, which is not a failure.
    if (!*n) return hidpp::channel::ReadOutcome::not_ready();
    return hidpp::channel::ReadOutcome::bytes(**n);
  }
  if (n.error().is_disconnected()) {
    mark_disconnected();
    return hidpp::channel::ReadOutcome::disconnected();
  }
  return std::unexpected(raw_error_from(std::move(n.error())));
}

std::optional<hidpp::channel::ReportSupport> NativeDevice::report_support() const {
  // A long-only node gives {false, true}, any other {true, true}.
  return hidpp::channel::ReportSupport{!long_only_, true};
}

std::expected<std::vector<std::uint8_t>, hidpp::channel::RawErrorPtr> NativeDevice::read_report_descriptor() {
  static constexpr const char* kText = "get_report_descriptor is not implemented; pre-filter to HID++ usage pages";
  return std::unexpected(hidpp::channel::make_raw_error(kText, kText));
}

}  // namespace quillfen::hid::transport
