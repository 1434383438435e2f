/*
 * Turns other programs' reporting writes, seen as replies on the node, into messages for the
 * session, and judges how to react to them. The listener filters and decodes the replies and sends
 * them on; `takes_back` compares what was written with our own divert, and `TakeBacks::answer`
 * limits how often one control is diverted again.
 */
#include "device/session/capture_keep.hpp"

#include <utility>

#include "hidpp/feature/reprog_controls.hpp"

namespace quillfen::device::session::capture_keep {

namespace {
constexpr std::uint8_t kSetReporting = 3;
}  // namespace

hidpp::channel::NotificationListener foreign_writes(rt::UnboundedSender<ForeignWrite> tx, std::uint8_t device_index,
                                                    std::uint8_t feature_index,
                                                    std::optional<std::uint8_t> own_software_id) {
  return hidpp::channel::make_listener([tx = std::move(tx), device_index, feature_index, own_software_id](
                                           const hidpp::HidppMessage& m, bool answered) mutable {
    // With no `own_software_id` set the id comparison matches nothing, so `answered` alone then
    // marks our own replies.
    if (answered || m.software_id() == 0 || m.software_id() == own_software_id || !m.is_long() ||
        m.device_index() != device_index || m.feature_index() != feature_index || m.function() != kSetReporting)
      return;
    const auto echo = hidpp::feature::reprog_controls::decode_reporting_echo(m);
    tx.send(ForeignWrite{echo.cid, echo});  // a gone session drops it
  });
}

bool takes_back(const hidpp::feature::reprog_controls::ControlReporting& written, bool raw_xy) noexcept {
  if (written.divert == false) return true;
  return written.raw_xy.has_value() && *written.raw_xy != raw_xy;
}

bool TakeBacks::answer(Clock::time_point now, Clock::duration window) {
  while (!at_.empty() && now - at_.front() >= window) at_.pop_front();
  // A refused call is recorded too, so writes that keep coming hold the count above the limit.
  at_.push_back(now);
  return at_.size() <= kTakeBacks;
}

}  // namespace quillfen::device::session::capture_keep
