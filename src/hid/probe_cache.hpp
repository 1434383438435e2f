// The probe cache file "probe-cache.json": what the inventory learned about
// devices paired to Bolt receivers, kept across restarts. The store only
// moves snapshots between memory and disk; it neither interprets them nor
// checks their schema version. Loading and saving are pure functions of the
// file's bytes (no event loop), so they can be fuzzed on their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/device_identity.hpp"
#include "core/hid/battery.hpp"

namespace quillfen::hid::probe_cache {

inline constexpr std::uint32_t kSchemaVersion = 4;
inline constexpr std::string_view kFileName = "probe-cache.json";

// The battery values live in core, where the inventory and the IPC wire name them.
using core::hid::battery::BatteryInfo;
using core::hid::battery::BatteryLevel;
using core::hid::battery::ChargingStatus;
using core::hid::battery::kBatteryLevelCount;
using core::hid::battery::kChargingStatusCount;
using BatteryChargeStatus = ChargingStatus;

inline constexpr std::array<std::string_view, kBatteryLevelCount> battery_level_names{"critical", "low", "good", "full", "unknown"};
inline constexpr std::array<std::string_view, kChargingStatusCount> charging_status_names{
    "discharging", "charging", "charging_slow", "full", "error", "unknown"};

// The battery feature chosen for a device, with its feature index.
struct BatterySource {
  enum class Kind : std::uint8_t { Unified = 0, Legacy = 1, Voltage = 2, Adc = 3 };
  Kind kind = Kind::Unified;
  std::uint8_t index = 0;
  friend bool operator==(const BatterySource&, const BatterySource&) = default;
};
inline constexpr std::array<std::string_view, 4> battery_source_names{"Unified", "Legacy", "Voltage", "Adc"};

// Indices of the features whose notifications the inventory listens for.
struct EventFeatureIndices {
  std::optional<std::uint8_t> wireless_status;
  std::optional<std::uint8_t> unified_battery;
  std::optional<std::uint8_t> adc_measurement;
  friend bool operator==(const EventFeatureIndices&, const EventFeatureIndices&) = default;
};

// What probing a device found.
struct ProbedFeatures {
  std::optional<BatteryInfo> battery;
  std::optional<core::config::DeviceModelInfo> model_info;
  std::optional<core::config::DeviceKind> kind;
  std::optional<std::string> marketing_name;
  std::optional<core::config::Capabilities> capabilities;
  bool identity_incomplete = false;
  bool capabilities_incomplete = false;
  // In memory only: an ADC device had no measurement ready yet.
  bool battery_pending = false;
  friend bool operator==(const ProbedFeatures&, const ProbedFeatures&) = default;
};

// The device an entry describes; the file knows Bolt units only.
struct PersistedKey {
  struct Bolt {
    std::array<std::uint8_t, 4> unit_id{};
    friend bool operator==(const Bolt&, const Bolt&) = default;
  };
  Bolt bolt;
  friend bool operator==(const PersistedKey&, const PersistedKey&) = default;
};

struct PersistedEntry {
  PersistedKey key;
  ProbedFeatures probe;
  std::optional<BatterySource> battery;
  EventFeatureIndices events;
  friend bool operator==(const PersistedEntry&, const PersistedEntry&) = default;
};

struct ProbeCacheSnapshot {
  std::uint32_t version = kSchemaVersion;
  std::vector<PersistedEntry> entries;
  friend bool operator==(const ProbeCacheSnapshot&, const ProbeCacheSnapshot&) = default;
};

// The file's JSON text of a snapshot: compact, every field written in
// declaration order. Fails (with the reason) when a text is not valid UTF-8.
std::expected<std::string, std::string> to_json(const ProbeCacheSnapshot& snapshot);
// The snapshot the bytes hold, or the reason they were refused.
std::expected<ProbeCacheSnapshot, std::string> from_json(std::string_view bytes);

class ProbeCacheStore {
 public:
  virtual ~ProbeCacheStore() = default;
  // Never fails: a missing, unreadable or invalid file gives an empty
  // snapshot of the current version.
  virtual ProbeCacheSnapshot load() const = 0;
  // "<path>: <what failed>" on failure.
  virtual std::expected<void, std::string> save(const ProbeCacheSnapshot& snapshot) const = 0;
};

class FileProbeCacheStore final : public ProbeCacheStore {
 public:
  explicit FileProbeCacheStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const noexcept { return path_; }

  ProbeCacheSnapshot load() const override;
  std::expected<void, std::string> save(const ProbeCacheSnapshot& snapshot) const override;

 private:
  std::filesystem::path path_;
};

// The store in the data directory; none (with a warning) without one.
std::shared_ptr<ProbeCacheStore> default_store();

}  // namespace quillfen::hid::probe_cache
