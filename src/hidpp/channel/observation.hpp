// Delivery of traffic events to a channel's observer, and the per-request
// outcome reporter that also writes the request-outcome log events.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "hidpp/channel/error.hpp"
#include "hidpp/channel/raw.hpp"
#include "hidpp/message.hpp"

namespace quillfen::hidpp::channel {

// The only way an event reaches an observer: the observer gets its own copy,
// and anything it throws is contained (TRACE "channel observer panicked —
// observation ignored").
void notify_channel_observer(ChannelObserver& observer, const TrafficEvent& event) noexcept;

// How a request ended.
struct RequestOutcome {
  struct Response {
    HidppMessage reply;
  };
  struct Failed {
    Error error;
  };
  struct NoResponse {};
  struct TimedOut {};
  std::variant<Response, Failed, NoResponse, TimedOut> value;
};

// One per request. Unless the request reported how it ended, its release
// tells the observer the request was abandoned.
class OutcomeReporter {
 public:
  OutcomeReporter(std::shared_ptr<ChannelObserver> observer, std::uint64_t request_id) noexcept
      : observer_(std::move(observer)), request_id_(request_id) {}
  OutcomeReporter(const OutcomeReporter&) = delete;
  OutcomeReporter& operator=(const OutcomeReporter&) = delete;
  ~OutcomeReporter();

  std::uint64_t request_id() const noexcept { return request_id_; }
  bool reported() const noexcept { return reported_; }

  // Reports the outcome (observer event, TRACE "hidpp response" / "hidpp no
  // response") and gives the request's result. `dev` and `feat` are the
  // request's device index and feature index (sub-id).
  std::expected<HidppMessage, Error> record_outcome(RequestOutcome outcome, std::uint8_t dev,
                                                    std::uint8_t feat);

 private:
  std::shared_ptr<ChannelObserver> observer_;
  std::uint64_t request_id_;
  bool reported_ = false;
};

}  // namespace quillfen::hidpp::channel
