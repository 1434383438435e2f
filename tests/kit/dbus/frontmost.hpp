// The GNOME Shell companion extension as the agent sees it on the session
// bus: owns org.quillfen.Frontmost, answers GetFocusedWmClass and emits
// FocusedWmClassChanged(s) when the focus moves.
#pragma once

#include <mutex>
#include <string>

#include "kit/dbus/service.hpp"

namespace quillfen::kit::dbus {

inline constexpr const char* kFrontmostName = "org.quillfen.Frontmost";
inline constexpr const char* kFrontmostPath = "/org/quillfen/Frontmost";

class ScriptedFrontmost : public ScriptedService {
 public:
  explicit ScriptedFrontmost(const std::string& address, std::string focused = "");

  void set_focused(std::string v);
  // Every later answer has the wrong signature.
  void set_bad_reply(bool b);
  // Moves the focus and says so, as the extension does.
  void focus(const std::string& v);

 private:
  std::mutex mutex_;
  std::string focused_;
  bool bad_reply_ = false;
};

}  // namespace quillfen::kit::dbus
