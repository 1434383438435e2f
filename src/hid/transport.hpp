// The transport interface through which the agent reaches hidraw nodes, and
// its errors.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "async_hid/backend/hidraw/uevent.hpp"
#include "async_hid/error.hpp"
#include "hid/device_info.hpp"
#include "hidpp/channel/raw.hpp"

namespace quillfen::hidpp::channel {
class HidppChannel;
}

namespace quillfen::hid::transport {

// The error of every transport operation.
class Error {
 public:
  struct NotConnected {
    friend bool operator==(const NotConnected&, const NotConnected&) = default;
  };
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };

  static Error not_connected() { return Error(NotConnected{}); }
  static Error message(std::string text) { return Error(Message{std::move(text)}); }
  // A node's device file that this user may not open (EACCES, EPERM): a
  // `Message` with the OS error's text that also names the file.
  static Error access_denied(std::string text, std::string device_file) {
    Error e(Message{std::move(text)});
    e.denied_file_ = std::move(device_file);
    return e;
  }

  bool is_not_connected() const noexcept { return std::holds_alternative<NotConnected>(value_); }
  bool is_message() const noexcept { return std::holds_alternative<Message>(value_); }
  bool is_access_denied() const noexcept { return !denied_file_.empty(); }
  // The device file of `access_denied`; empty otherwise.
  const std::string& denied_file() const noexcept { return denied_file_; }

  // "the HID device is not connected", or the message.
  std::string to_string() const;
  // `NotConnected`, `Message("...")`.
  std::string debug() const;

  // The value alone: a denied file is a note beside it.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  explicit Error(std::variant<NotConnected, Message> v) : value_(std::move(v)) {}
  std::variant<NotConnected, Message> value_;
  std::string denied_file_;
};

inline constexpr std::string_view kIoSuspendedText = "host device I/O is suspended";

// Disconnected and NotConnected become NotConnected; everything else a
// message with the backend error's text.
Error transport_error_from(async_hid::Error error);

// The refusal of a report write while host device I/O is suspended.
class IoSuspended final : public hidpp::channel::RawError {
 public:
  std::string debug() const override { return "IoSuspended(())"; }
  std::string message() const override { return std::string(kIoSuspendedText); }
};

using async_hid::backend::hidraw::uevent::HotplugKind;

// An endless stream of hotplug kinds.
class HotplugStream {
 public:
  virtual ~HotplugStream() = default;
  // The next event; waits without holding a thread. Cancellable.
  virtual asio::awaitable<HotplugKind> next() = 0;
  // The next event already waiting, without waiting.
  virtual std::optional<HotplugKind> try_next() = 0;
};

// An owned, write-only handle on one opened hidraw node.
class RawDevice {
 public:
  virtual ~RawDevice() = default;
  // Writes one raw report, report id first.
  virtual asio::awaitable<std::expected<void, Error>> write(std::span<const std::uint8_t> report) = 0;
};

using ChannelPtr = std::shared_ptr<hidpp::channel::HidppChannel>;

class HidTransport {
 public:
  virtual ~HidTransport() = default;

  // Every record of every hidraw node, any vendor.
  virtual asio::awaitable<std::expected<std::vector<HidDeviceInfo>, Error>> enumerate_nodes() = 0;
  // The Logitech HID++ interfaces the host talks to directly.
  virtual asio::awaitable<std::expected<std::vector<HidDeviceInfo>, Error>> enumerate_hidpp_nodes() = 0;
  // A shared channel with a leased software id; null when the node turned
  // out not to be a HID++ interface.
  virtual asio::awaitable<std::expected<ChannelPtr, Error>> open_hidpp_channel(const HidDeviceInfo& info) = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<RawDevice>, Error>> open_raw_device(
      const HidDeviceInfo& info) = 0;
  // Opens the hotplug monitor now.
  virtual std::expected<std::unique_ptr<HotplugStream>, Error> watch_hotplug() = 0;
  // Whether one of the kernel's own HID++ drivers drives the devices behind
  // the node of identity text `node` (as `HidDeviceInfo::id` has it).
  virtual bool kernel_drives_hidpp(const std::string& /*node*/) const { return false; }
};

}  // namespace quillfen::hid::transport
