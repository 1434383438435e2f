/*
 * Registers a fixed identity, a stopped state and three commands that share one handler body,
 * which replies with an empty success or with the error chosen at construction.
 */
#include "kit/dbus/mpris.hpp"

namespace quillfen::kit::dbus {

ScriptedPlayer::ScriptedPlayer(std::string address, std::string name, std::string error_name)
    : ScriptedService(std::move(address), std::move(name)) {
  set_property("/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2", "Identity", std::string("scripted player"));
  set_property(kMprisPath, kMprisPlayer, "PlaybackStatus", std::string("Stopped"));
  // What real clients check before they send a command.
  for (const char* can : {"CanControl", "CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"}) {
    set_property(kMprisPath, kMprisPlayer, can, true);
  }
  for (const char* member : {"PlayPause", "Next", "Previous"}) {
    // The handler outlives the constructor, so error_name is captured by copy; member can stay a
    // pointer because it points to a string literal.
    add_method(kMprisPath, kMprisPlayer, member, [error_name, member](sd_bus_message* call, sd_bus_error*) {
      int r = error_name.empty()
                  ? sd_bus_reply_method_return(call, "")
                  : sd_bus_reply_method_errorf(call, error_name.c_str(), "scripted failure of %s", member);
      return r < 0 ? r : 1;
    });
  }
}

}  // namespace quillfen::kit::dbus
