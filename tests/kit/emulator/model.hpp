#pragma once
// A device model: takes one request report (report id first) and produces
// zero or more reports, independent of how reports travel. The socketpair
// node and the uhid port both serve models through this interface.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kit/emulator/node_description.hpp"

namespace quillfen::kit::emulator {

using Report = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

inline constexpr std::uint8_t kShortId = 0x10;
inline constexpr std::uint8_t kLongId = 0x11;
inline constexpr std::size_t kShortLen = 7;
inline constexpr std::size_t kLongLen = 20;
// The 64-byte per-key lighting report (PerKeyLighting, 0x8080).
inline constexpr std::uint8_t kRawLightingId = 0x12;
inline constexpr std::size_t kRawLightingLen = 64;

// One report to send, after `delay` counted from when it was produced.
struct Outgoing {
  Report bytes;
  Millis delay{0};
};

// Selects the requests a fault applies to. Unset fields match anything.
// `byte2` is the feature index (HID++ 2.0) or sub-id (HID++ 1.0); `byte3`
// is the register address (HID++ 1.0); `function` is the high nibble of byte
// 3 (HID++ 2.0); `p0` is the first parameter byte.
struct RequestMatch {
  std::optional<std::uint8_t> device_index = std::nullopt;
  std::optional<std::uint8_t> byte2 = std::nullopt;
  std::optional<std::uint8_t> byte3 = std::nullopt;
  std::optional<std::uint8_t> function = std::nullopt;
  std::optional<std::uint8_t> p0 = std::nullopt;  // report byte 4

  [[nodiscard]] bool matches(std::span<const std::uint8_t> request) const;
};

// A misbehaviour applied to the answers of matching requests.
struct Fault {
  enum class Kind : std::uint8_t {
    Drop,             // no answer at all
    Delay,            // answers sent after `delay`
    Duplicate,        // every answer sent twice (the second after `delay`)
    ErrorV10,         // a HID++ 1.0 error report with `code` instead
    ErrorV20,         // a HID++ 2.0 error report with `code` instead
    WrongSoftwareId,  // answers carry software id `code` instead of the request's
    ShortReply,       // answers cut down to a 7-byte short report (id 0x10)
    WrongLength,      // answers cut to `length` bytes
    ForeignReportId,  // answers carry report id `code`
    Replace,          // one answer, `reply`, with bytes 1 to 3 copied from the request
    RefuseV20,        // a HID++ 2.0 error report with `code`; the request is not carried out
    // Each answer comes after one as if to another reader of the node: a
    // copy with every parameter byte inverted (so a ping's echo differs),
    // carrying software id `code` (the kernel's is 1) unless `code` is 0.
    OtherReaderFirst,
  };
  Kind kind = Kind::Drop;
  RequestMatch match = {};
  Millis delay{0};
  std::uint8_t code = 0;
  std::size_t length = 0;
  Report reply = {};
  int count = 1;  // how many matching requests it applies to; < 0 for all
};

class Model {
 public:
  using Sink = std::function<void(Outgoing)>;

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  virtual ~Model() = default;

  [[nodiscard]] virtual NodeDescription describe() const = 0;

  // Answers one report received from the host. Applies this model's faults.
  std::vector<Outgoing> handle(std::span<const std::uint8_t> request);

  // The port (or the receiver above a paired device) that takes
  // spontaneous reports. Set before serving; may be cleared.
  void attach(Sink sink);

  void add_fault(Fault fault);
  void clear_faults();

  // Sends a report on the model's own initiative (a notification).
  void emit(Report report, Millis delay = Millis{0});

  // Waits (bounded) until `done` holds, asking it again each time the model
  // has handled a request. The agent's write returns before the model has
  // read it, so a test that saw the agent's outcome waits here for the
  // model's state. `done` may read the model's state; it must not wait.
  bool wait_until(const std::function<bool()>& done, Millis limit = Millis{10000}) const;

 protected:
  // The model's answers to one request; called with no lock of the base held.
  virtual void answer(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) = 0;
  // A request a `RefuseV20` fault kept from `answer`; no lock of the base held.
  virtual void refused(std::span<const std::uint8_t> /*request*/) {}

 private:
  std::mutex base_mutex_;
  Sink sink_;
  std::vector<Fault> faults_;
  // Taken with no other lock of the model held.
  mutable std::mutex handled_mutex_;
  mutable std::condition_variable handled_;
};

// A report of `len` bytes (7 or 20 usually) with the given first bytes.
[[nodiscard]] Report make_report(std::size_t len, std::initializer_list<std::uint8_t> head);
[[nodiscard]] Report short_report(std::initializer_list<std::uint8_t> head);
// Byte `i` of a report, 0 past its end.
[[nodiscard]] inline std::uint8_t at(std::span<const std::uint8_t> r, std::size_t i) { return i < r.size() ? r[i] : 0; }
[[nodiscard]] Report long_report(std::initializer_list<std::uint8_t> head);

// The parameter byte at `index` (0 = report byte 4), 0 beyond the report.
[[nodiscard]] std::uint8_t param(std::span<const std::uint8_t> report, std::size_t index);

}  // namespace quillfen::kit::emulator
