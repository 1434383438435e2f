// Another program on the node may write the reporting of a control we hold
// diverted (a settings tool does so at its start): the device then stops
// diverting it, sends no diverted-buttons report for it, and its binding goes
// dead. Every reply on the node reaches our reader, so the session sees that
// write's reply (a setCidReporting reply that answers none of our requests)
// and diverts the control again, once per such write. A control taken back
// more than `kTakeBacks` times within the window is left to the other
// program until the device connects again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "hidpp/channel.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::device::session::capture_keep {

inline constexpr std::size_t kTakeBacks = 3;

// The reply to another reader's reporting write: the control, and what the
// write set (unset where its valid bit was clear).
struct ForeignWrite {
  std::uint16_t cid = 0;
  hidpp::feature::reprog_controls::ControlReporting written;
};

// Sends every such reply for (device, feature index) to `tx`. Our own
// replies are answered or carry `own_software_id`; notifications carry
// software id 0.
hidpp::channel::NotificationListener foreign_writes(rt::UnboundedSender<ForeignWrite> tx, std::uint8_t device_index,
                                                    std::uint8_t feature_index,
                                                    std::optional<std::uint8_t> own_software_id);

// Whether `written` leaves a control otherwise than we divert it: not
// diverted, or raw XY other than ours.
bool takes_back(const hidpp::feature::reprog_controls::ControlReporting& written, bool raw_xy) noexcept;

// The take-backs of one control.
class TakeBacks {
 public:
  using Clock = std::chrono::steady_clock;
  // Counts one at `now`; false once more than `kTakeBacks` fell within
  // `window`.
  bool answer(Clock::time_point now, Clock::duration window);

 private:
  std::deque<Clock::time_point> at_;
};

}  // namespace quillfen::device::session::capture_keep
