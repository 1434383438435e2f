// The process's one uinput device, "Quillfen action injector", through which
// every synthetic key, mouse-button and wheel event of an action leaves the
// agent, and the key output built on it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <linux/input.h>

#include "core/io_error.hpp"

namespace quillfen::inject::linux {

inline constexpr const char* log_target = "quillfen_inject::inject::linux";

inline constexpr const char* action_device_name = "Quillfen action injector";
inline constexpr std::uint16_t action_device_bus = 0x03;  // BUS_USB
inline constexpr std::uint16_t action_device_vendor = 0x1234;
inline constexpr std::uint16_t action_device_product = 0x5678;
inline constexpr std::uint16_t action_device_version = 0x0111;

// Every key code the device announces, in the order its bitmask is built.
extern const std::array<std::uint16_t, 97> action_device_keys;
// The relative axes it announces: REL_HWHEEL, REL_WHEEL and their
// high-resolution forms (bits 0x1940).
inline constexpr std::array<std::uint16_t, 4> action_device_axes{REL_HWHEEL, REL_WHEEL, REL_WHEEL_HI_RES,
                                                                REL_HWHEEL_HI_RES};

// An ordered list of events ending with exactly one synchronisation report.
using EventBatch = std::vector<input_event>;

inline input_event make_event(std::uint16_t type, std::uint16_t code, std::int32_t value) noexcept {
  input_event e{};  // the kernel stamps the time
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}
inline input_event sync_report() noexcept { return make_event(EV_SYN, SYN_REPORT, 0); }

enum class KeyEdge : std::uint8_t { Release = 0, Press = 1 };

// Creates the uinput device on `uinput_path` and returns its descriptor.
std::expected<int, core::IoError> create_action_device(const char* uinput_path = "/dev/uinput");

// Writes one batch to the action device, creating the device on the first
// call of the process. Failures are logged; nothing is returned.
void emit_events(std::span<const input_event> batch);

// Writes a batch to `fd` as one sequence of records, past partial and
// interrupted writes.
std::expected<void, core::IoError> write_events(int fd, std::span<const input_event> batch);

// Decide, before the first emit, where the action device comes from: a
// descriptor that takes the device's place (a pipe in tests and benchmarks),
// or another node to create it on. False, and nothing changes, once the
// device has been decided.
bool use_action_device_fd_for_test(int fd);
bool use_uinput_path_for_test(std::string path);

// One press batch (codes in order, value 1) or release batch (codes in
// reverse, value 0), each ending with the report.
EventBatch key_batch(std::span<const std::uint16_t> codes, KeyEdge edge);

// Presses the modifiers then the key, and releases them in reverse: two
// batches.
void tap_keys(std::span<const std::uint16_t> modifiers, std::uint16_t key);
inline void tap_keys(std::initializer_list<std::uint16_t> modifiers, std::uint16_t key) {
  tap_keys(std::span<const std::uint16_t>(modifiers.begin(), modifiers.size()), key);
}

// The Linux key of a USB HID keyboard usage, or none.
std::optional<std::uint16_t> usage_to_key(std::uint8_t usage) noexcept;

// The left-hand modifier keys of chord modifier bits, in press order; command
// and control both mean KEY_LEFTCTRL.
std::vector<std::uint16_t> modifier_keys(std::uint8_t modifiers);

// Taps a key chord given as modifier bits and a usage; an unmapped usage is
// a warning and no events.
void tap_chord(std::uint8_t modifiers, std::uint8_t usage);

}  // namespace quillfen::inject::linux
