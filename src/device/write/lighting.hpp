// Keyboard lighting: one static colour on all of a keyboard's lighting, as
// one transaction per request on a `quillfen-rgb` thread of its own. The
// transaction serialises per route, takes shared receiver access, resolves
// the route's channel and tries 0x8070 zones, 0x8071 effects, typed 0x8081
// and raw 0x8080 per-key lighting in turn, all under one write deadline.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/receiver_access.hpp"
#include "device/target_slot.hpp"
#include "hid/device_io.hpp"
#include "hidpp/error.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::hidpp::channel {
class HidppChannel;
}

namespace quillfen::device::write::lighting {

inline constexpr std::string_view kTarget = "quillfen_device::write::lighting";
// The lighting thread's own target.
inline constexpr std::string_view kThreadTarget = "quillfen_hid::lighting";
inline constexpr std::string_view kThreadName = "quillfen-rgb";

using ChannelPtr = std::shared_ptr<hidpp::channel::HidppChannel>;
using LightingResult = std::expected<void, DeviceError>;
using RouteLock = std::shared_ptr<rt::AsyncMutex>;

struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

struct LightingTimings {
  std::chrono::milliseconds route_lock{5000};
  std::chrono::milliseconds receiver_access{5000};
  // The whole device write, shared by every path of the chain.
  std::chrono::milliseconds write_budget{5000};
  // After each 0x8070 zone write.
  std::chrono::milliseconds zone_pause{8};
};

// What one transaction receives. The reply sender is not part of it: the
// lighting thread keeps that.
struct LightingJob {
  core::hid::route::DeviceRoute route;
  // Final: brightness and the on/off switch are already applied.
  Colour colour;
  receiver_access::ReceiverAccess receiver_access;
  hid::device_io::DeviceIoGate gate;
  target_slot::TargetSlot target;
  inventory::channel_cache::ChannelCache channel_cache;
  // One per route, shared by every job for it.
  RouteLock route_lock;
  // Set by the requester once it no longer waits for the reply.
  std::shared_ptr<std::atomic<bool>> abandoned;
  LightingTimings timings;
};

// Built once the write target is resolved; lent to every path.
struct LightingWriteContext {
  hid::device_io::DeviceIoGate gate;
  inventory::channel_cache::ChannelCache channel_cache;
  inventory::channel_cache::RoutedChannel routed;
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::chrono::steady_clock::time_point deadline;
  LightingTimings timings;
};

// Waits for the route's lighting lock and holds it until the guard goes.
asio::awaitable<rt::AsyncMutex::Guard> acquire_route_lock(RouteLock lock);

// The transaction. Never logs its own outcome.
asio::awaitable<LightingResult> apply_keyboard_colour(LightingJob job);

// Gate, channel, abandonment and deadline, in that order: the first that
// fails gives the error.
std::optional<DeviceError> check_liveness(const LightingWriteContext& context);

// The liveness check, `step` raced against the deadline, and the liveness
// check again, whose failure replaces the step's result.
asio::awaitable<LightingResult> run_guarded(const LightingWriteContext& context,
                                            asio::awaitable<LightingResult> step);

// The four paths, in chain order.
asio::awaitable<LightingResult> apply_color_led_zones(ChannelPtr channel, std::uint8_t index, std::uint8_t r,
                                                      std::uint8_t g, std::uint8_t b,
                                                      const LightingWriteContext& context);
asio::awaitable<LightingResult> apply_per_key_typed(ChannelPtr channel, std::uint8_t index, std::uint8_t r,
                                                    std::uint8_t g, std::uint8_t b,
                                                    const LightingWriteContext& context);
asio::awaitable<LightingResult> apply_per_key_raw(ChannelPtr channel, std::uint8_t index, std::uint8_t r,
                                                  std::uint8_t g, std::uint8_t b,
                                                  const LightingWriteContext& context);

// The present zone ids of one 0x8081 presence page (14 bitmap bytes),
// appended in ascending order; ids 0 and from 255 up are dropped.
void append_present_zones(std::uint8_t page, std::span<const std::uint8_t> bitmap, std::vector<std::uint8_t>& out);

// The 17 colour reports of 64 bytes and the 20-byte commit that colour every
// key of the 0x8080 table.
std::vector<std::vector<std::uint8_t>> per_key_raw_reports(std::uint8_t index, std::uint8_t feature_index,
                                                           Colour colour);

// A 0x8071 call's error: a channel timeout is the lighting timeout, the rest
// maps as every device write does, for 0x8071.
DeviceError rgb_error_to_device_error(const hidpp::Error& error);

// The body of the lighting thread: its own runtime, the transaction, the
// outcome logged and sent (dropped when nobody waits any more).
void run_transaction_thread(LightingJob job, rt::OneshotSender<LightingResult> reply) noexcept;

// Starts a detached `quillfen-rgb` thread on the job; the receiving side of
// its reply, or the error that kept the thread from starting.
std::expected<rt::OneshotReceiver<LightingResult>, std::error_code> start_transaction_thread(LightingJob job);

}  // namespace quillfen::device::write::lighting
