// What a request tells the channel about its reply: the matcher that
// recognises it, and how long an abandoned request's matcher stays parked.
// Apart from the pending table so that the channel's public header and the
// protocol codecs need none of the table's machinery.
#pragma once

#include <chrono>
#include <functional>

#include "hidpp/message.hpp"

namespace quillfen::hidpp::channel::pending {

inline constexpr std::chrono::nanoseconds kDefaultParkDuration = std::chrono::seconds(1);

// Decides whether a report answers a request (its protocol's error report
// for that request included). Runs on the reader thread under the table's
// lock: it only compares bytes.
using ReplyMatcher = std::move_only_function<bool(const HidppMessage&)>;

}  // namespace quillfen::hidpp::channel::pending
