/*
 * Turns a media command into one method call on an MPRIS player, or into a tapped key when the
 * session bus, its list of names or a player is missing. The bus is asked for its names, and the
 * first that carries the MPRIS prefix gets the call. Once a player has been called, the key is no
 * longer an option, whatever the call returns.
 */
#include "inject/linux/media.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "core/sdbus.hpp"
#include "inject/linux/device.hpp"
#include "log/log.hpp"

namespace quillfen::inject::linux {

namespace {

constexpr std::string_view player_prefix = "org.mpris.MediaPlayer2.";

// A name other than the two tested gives the play/pause key.
std::uint16_t media_key(std::string_view method) noexcept {
  if (method == "Next") return KEY_NEXTSONG;
  if (method == "Previous") return KEY_PREVIOUSSONG;
  return KEY_PLAYPAUSE;
}

std::optional<std::vector<std::string>> list_names(Bus& bus, const BusTimings& timings) {
  std::vector<std::string> names;
  auto listed = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         timings, {}, [&names](sd_bus_message* reply) -> std::expected<void, std::string> {
                           core::sdbus::Strv strv;
                           int rc = sd_bus_message_read_strv(reply, core::out_ptr(strv));
                           if (rc < 0) return std::unexpected(std::string("reply is not an array of strings"));
                           for (char** s = strv.get(); s && *s; ++s) names.emplace_back(*s);
                           return {};
                         });
  if (!listed) return std::nullopt;
  return names;
}

}  // namespace

void mpris_command(std::string_view method, const BusTimings& timings) {
  const std::string name(method);
  auto fallback = [&] { tap_keys({}, media_key(method)); };
  Bus* bus = session_bus();
  if (bus == nullptr) return fallback();
  auto names = list_names(*bus, timings);
  if (!names) return fallback();

  // Points into `names`, which must stay unchanged until the player's last use below.
  const std::string* player = nullptr;
  for (const auto& n : *names) {
    if (n.starts_with(player_prefix)) {
      player = &n;
      break;
    }
  }
  if (player == nullptr) {
    QF_DEBUG(log_target, fmt::format("no MPRIS player found — {} via XF86 key fallback", name));
    return fallback();
  }
  auto called = bus->call(player->c_str(), "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", name.c_str(),
                          timings);
  if (called) {
    QF_DEBUG(log_target, fmt::format("MPRIS {} via {}", name, *player));
  } else {
    // No key is tapped after a failed call: had the player acted before the error came back, a
    // second play/pause would undo the first.
    QF_WARN(log_target, fmt::format("MPRIS {} on {} failed: {}", name, *player, called.error()));
  }
}

}  // namespace quillfen::inject::linux
