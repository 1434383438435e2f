/*
 * Delivers traffic events to an optional observer and turns the end of a request into its result.
 * Recording an outcome marks the request as reported, tells the observer, writes a trace line and
 * returns the reply or an Error. A reporter destroyed without that step sends Abandoned instead.
 */
#include "hidpp/channel/observation.hpp"

#include "log/log.hpp"

namespace quillfen::hidpp::channel {

namespace {
constexpr const char* kPendingTarget = "hidpp::channel::pending";
}

void notify_channel_observer(ChannelObserver& observer, const TrafficEvent& event) noexcept {
  try {
    // Copied inside the try, since an exception leaving this noexcept function would terminate the
    // process.
    const TrafficEvent copy = event;
    observer.on_traffic(copy);
  } catch (...) {
    QF_TRACE("hidpp::channel::observation", "channel observer panicked — observation ignored");
  }
}

OutcomeReporter::~OutcomeReporter() {
  if (!reported_ && observer_) {
    notify_channel_observer(*observer_,
                            TrafficEvent::request_outcome(traffic_outcome::Abandoned, request_id_));
  }
}

std::expected<HidppMessage, Error> OutcomeReporter::record_outcome(RequestOutcome outcome, std::uint8_t dev,
                                                                   std::uint8_t feat) {
  // Set before the work below, so the destructor doesn't add Abandoned even if that work throws.
  reported_ = true;
  return std::visit(
      [&](auto&& o) -> std::expected<HidppMessage, Error> {
        using O = std::decay_t<decltype(o)>;
        // Response is the default code. A new alternative needs its own case here and in the error
        // selection below, where the last branch means timeout.
        std::uint8_t code = traffic_outcome::Response;
        if constexpr (std::is_same_v<O, RequestOutcome::Failed>) code = traffic_outcome::ChannelError;
        if constexpr (std::is_same_v<O, RequestOutcome::NoResponse>) code = traffic_outcome::NoResponse;
        if constexpr (std::is_same_v<O, RequestOutcome::TimedOut>) code = traffic_outcome::TimedOut;
        if (observer_) notify_channel_observer(*observer_, TrafficEvent::request_outcome(code, request_id_));

        if constexpr (std::is_same_v<O, RequestOutcome::Response>) {
          QF_TRACE(kPendingTarget, "hidpp response", {{"dev", dev}, {"feat", feat}});
          return o.reply;
        } else {
          // Error can't be copied, so Failed moves its error out of `outcome`.
          Error error = [&] {
            if constexpr (std::is_same_v<O, RequestOutcome::Failed>) return std::move(o.error);
            else if constexpr (std::is_same_v<O, RequestOutcome::NoResponse>) return Error::no_response();
            else return Error::timeout();
          }();
          // The text is made before the error is moved into the result.
          QF_TRACE(kPendingTarget, "hidpp no response",
                   {{"dev", dev}, {"feat", feat}, {"error", error.debug()}});
          return std::unexpected(std::move(error));
        }
      },
      std::move(outcome.value));
}

}  // namespace quillfen::hidpp::channel
