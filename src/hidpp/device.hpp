// One opened HID++ 2.0 device on a channel: `Device::open` asks the Root
// feature for the protocol version, which tells a HID++ 2.0 device from a
// HID++ 1.0 one and from an empty slot.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hidpp/channel.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/root.hpp"
#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp::device {

class Error {
 public:
  enum class Kind : std::uint8_t { Channel, DeviceNotFound, UnsupportedProtocolVersion };

  static Error channel(channel::Error e) { return Error(std::move(e)); }
  static Error device_not_found() { return Error(Kind::DeviceNotFound); }
  static Error unsupported_protocol_version() { return Error(Kind::UnsupportedProtocolVersion); }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  Kind kind() const noexcept { return kind_; }
  const channel::Error* channel_error() const noexcept { return channel_ ? &*channel_ : nullptr; }
  // `Channel(Timeout)`, `DeviceNotFound`, `UnsupportedProtocolVersion`.
  std::string debug(bool alternate = false) const;

 private:
  explicit Error(channel::Error e) : kind_(Kind::Channel), channel_(std::move(e)) {}
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<channel::Error> channel_;
};

// Accepts the reply to the open probe (`probe`: its device index and
// software id), or the short HID++ 1.0 error report for it.
channel::pending::ReplyMatcher open_matcher(const HidppMessage& probe);

// How the feature-table read re-asks an entry a sleeping device leaves
// unanswered: a short race per attempt instead of the channel's own limit.
struct EnumerationTimings {
  std::chrono::milliseconds attempt = std::chrono::milliseconds(700);
  std::chrono::milliseconds pause = std::chrono::milliseconds(120);
  int attempts = 4;
};

// One feature-table entry; the entry at position p has feature index p + 1.
struct FeatureTableEntry {
  std::uint16_t id = 0;
  std::uint8_t feature_type = 0;
  std::uint8_t version = 0;
  friend bool operator==(const FeatureTableEntry&, const FeatureTableEntry&) = default;
};

class Device {
 public:
  // Opens the device at `device_index` (0xFF: directly attached).
  static asio::awaitable<std::expected<Device, Error>> open(std::shared_ptr<channel::HidppChannel> channel,
                                                            std::uint8_t device_index);

  const std::shared_ptr<channel::HidppChannel>& channel() const noexcept { return channel_; }
  std::uint8_t device_index() const noexcept { return device_index_; }
  // (major, minor), as the device reported it.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> protocol_version() const noexcept { return protocol_version_; }
  const std::shared_ptr<feature::root::Root>& root() const noexcept { return root_; }

  // The cached typed feature object of type T, if any.
  template <class T>
  std::shared_ptr<T> feature() const {
    auto it = features_.find(std::type_index(typeid(T)));
    return it == features_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Caches an object; one per type (an existing one is kept). Returns the
  // cached object.
  std::shared_ptr<void> insert_feature(feature::FeatureObject object);
  std::size_t feature_count() const noexcept { return features_.size(); }
  // Caches an object, replacing one of the same type; gives back the
  // displaced one (the caller releases it).
  std::shared_ptr<void> replace_feature(feature::FeatureObject object);

  // Reads the feature table through FeatureSet and builds the typed objects
  // of every entry found. None (no error) when the device has no FeatureSet;
  // the first entry that fails ends the read with its error.
  asio::awaitable<std::expected<std::optional<std::vector<FeatureTableEntry>>, hidpp::Error>> enumerate_features(
      EnumerationTimings timings = {});

 private:
  Device() = default;

  std::unordered_map<std::type_index, std::shared_ptr<void>> features_;
  std::shared_ptr<channel::HidppChannel> channel_;
  std::shared_ptr<feature::root::Root> root_;
  std::uint8_t device_index_ = 0;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> protocol_version_;
};

}  // namespace quillfen::hidpp::device

template <>
struct fmt::formatter<quillfen::hidpp::device::Error> : quillfen::hidpp::DebugFormatter<quillfen::hidpp::device::Error> {};
