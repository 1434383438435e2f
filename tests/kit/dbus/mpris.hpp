// A scripted MPRIS player: owns org.mpris.MediaPlayer2.<suffix> and answers
// the Player interface's PlayPause, Next and Previous on
// /org/mpris/MediaPlayer2, or fails each with a D-Bus error. Every call is in
// the service's call log.
#pragma once

#include <string>

#include "kit/dbus/service.hpp"

namespace quillfen::kit::dbus {

inline constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kMprisPlayer = "org.mpris.MediaPlayer2.Player";

class ScriptedPlayer : public ScriptedService {
 public:
  // `name` is the whole bus name; `error_name` non-empty makes every command
  // answer with that error.
  ScriptedPlayer(std::string address, std::string name, std::string error_name = {});
};

}  // namespace quillfen::kit::dbus
