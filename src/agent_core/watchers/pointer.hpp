// The pointer-context watcher: in X11 sessions a plain thread polls the
// window under the pointer and publishes each change on a watch. It ends by
// itself once nobody holds a receiver of that watch.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "hook/linux/pointer.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::watchers::pointer {

inline constexpr std::string_view kTarget = "quillfen_agent_core::watchers::pointer";
inline constexpr std::string_view kThreadName = "quillfen-pointer-context";
inline constexpr std::chrono::milliseconds kPollPeriod{50};

using Query = std::function<hook::linux::pointer::PointerWindow()>;

// The receiving end of the pointer-context watch. Outside X11 it is closed
// at once and holds `Unsupported`; no thread is started.
rt::WatchReceiver<hook::linux::pointer::PointerWindow> spawn();

// The thread body: queries, publishes what differs, sleeps `period`; returns
// once the last receiver is gone.
void run(rt::WatchSender<hook::linux::pointer::PointerWindow> sender,
         const Query& query = hook::linux::pointer::window_under_pointer,
         std::chrono::milliseconds period = kPollPeriod);

}  // namespace quillfen::agent_core::watchers::pointer
