/*
 * Turns a pending write into a channel to write on, or into the reason it is skipped, with a text
 * for each reason.
 */
#include "agent_core/hardware/write_job.hpp"

#include <utility>

namespace quillfen::agent_core::hardware {

using core::hid::route::DeviceRoute;
using device::inventory::channel_cache::RoutedChannel;

std::string_view to_text(WriteSkipReason reason) noexcept {
  switch (reason) {
    case WriteSkipReason::IoSuspended:
      return "host device I/O suspended";
    case WriteSkipReason::NoInventoryChannel:
      return "no inventory channel";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "unknown skip reason";
}

std::variant<RoutedChannel, WriteSkipReason> WriteJob::resolve_target() const {
  // Checked before the lookup, so a suspended host never touches the channel cache here.
  if (context_.gate.is_suspended()) return WriteSkipReason::IoSuspended;
  auto target = context_.target.resolve(context_.channel_cache, route_);
  if (!target) return WriteSkipReason::NoInventoryChannel;
  return std::move(*target);
}

}  // namespace quillfen::agent_core::hardware
