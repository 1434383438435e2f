// The raw Litra write: one command as one 20-byte output report on the
// light's own hidraw node, found afresh, opened for this write and closed
// again. Writes to one route go one at a time through its raw-route lock.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/write/litra.hpp"
#include "hid/transport.hpp"
#include "rt/keyed_mutex.hpp"

namespace quillfen::device::write::litra {

inline constexpr std::string_view kTarget = "quillfen_device::write::litra";

struct LitraTimings {
  // The report write itself.
  std::chrono::milliseconds write{2000};
};

// One async mutex per route display text, held around enumerate, open and
// write. The registry's own lock is only held for the lookup, never across a
// wait. A route's entry lives while someone holds its handle: whoever owns a
// light keeps one, and identity text a client made up goes with its write.
class RawRouteLocks {
 public:
  static RawRouteLocks& process();
  // Keep it while waiting for or holding the lock.
  std::shared_ptr<rt::AsyncMutex> lock_for(const core::hid::route::DeviceRoute& route) const {
    return locks_.get(route.to_string());
  }
  // Someone holds a handle on the route's lock.
  bool tracks(const core::hid::route::DeviceRoute& route) const { return locks_.contains(route.to_string()); }

 private:
  rt::KeyedMutexes locks_;
};

// Writes `command` to the light of `route`, which must be a Litra raw route
// of `model`. Value errors are found before anything is touched.
asio::awaitable<std::expected<void, DeviceError>> apply_raw_command(hid::transport::HidTransport& transport,
                                                                    LitraModel model,
                                                                    core::hid::route::DeviceRoute route,
                                                                    LitraCommand command, LitraTimings timings = {});

}  // namespace quillfen::device::write::litra
