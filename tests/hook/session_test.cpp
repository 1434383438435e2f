/*
 * Checks by tables how environment variables decide the session kind and how the class is cut out
 * of the raw WM_CLASS bytes, and then the debug text of an application. No display server is
 * needed. The session kind is read from the environment at each call, so every case sets or unsets
 * all three variables first; otherwise the desktop running the tests could decide the result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hook/app.hpp"
#include "hook/linux/foreground/x11.hpp"
#include "hook/linux/session.hpp"
#include "kit/env.hpp"

namespace quillfen::hook::linux {
namespace {

struct SessionCase {
  const char* name;
  std::optional<std::string> session_type, wayland, display;
  SessionKind want;
};

TEST(SessionKind, FirstMatchingVariableDecides) {
  const SessionCase cases[] = {
      {"x11 type", "x11", std::nullopt, std::nullopt, SessionKind::X11},
      {"wayland type beats DISPLAY", "wayland", std::nullopt, ":0", SessionKind::Wayland},
      {"upper-case type falls through", "X11", std::nullopt, ":0", SessionKind::X11},
      {"tty falls through to WAYLAND_DISPLAY", "tty", "wayland-0", ":0", SessionKind::Wayland},
      {"empty WAYLAND_DISPLAY counts", std::nullopt, "", std::nullopt, SessionKind::Wayland},
      {"not UTF-8 falls through", "\xff", std::nullopt, "", SessionKind::X11},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, SessionKind::Unknown},
  };
  for (const auto& c : cases) {
    kit::ScopedEnv env;
    // An absent value removes the variable, which is not the same as an empty one: an empty
    // WAYLAND_DISPLAY still means Wayland.
    auto put = [&](const char* var, const std::optional<std::string>& v) {
      if (v) env.set(var, *v); else env.unset(var);
    };
    put("XDG_SESSION_TYPE", c.session_type);
    put("WAYLAND_DISPLAY", c.wayland);
    put("DISPLAY", c.display);
    EXPECT_EQ(session_kind(), c.want) << c.name;
  }
}

TEST(WindowClass, ClassPartOfWmClass) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the strings. The class is what follows the first NUL,
  // less one closing NUL: "i\0c\0extra\0" gives "c\0extra", and "only\0" has no class part.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"firefox\0Firefox\0"s, "Firefox"},
      {"a\0b"s, "b"},
      {"only"s, std::nullopt},
      {"only\0"s, std::nullopt},
      {"i\0c\0extra\0"s, "c\0extra"s},
      {"i\0\xff\0"s, std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(foreground::x11::class_from_wm_class(value), want) << testing::PrintToString(value);
  }
}

TEST(ForegroundApp, DebugForm) {
  auto app = ForegroundApp::from_id("a\"b");
  // from_id uses the id as the display name too, and the quote inside it is escaped in both.
  EXPECT_EQ(debug(app), R"(ForegroundApp { id: "a\"b", display_name: "a\"b" })");
  EXPECT_EQ(debug(std::optional<ForegroundApp>{}), "None");
  EXPECT_EQ(debug(std::optional<ForegroundApp>{ForegroundApp::from_id("x")}),
            R"(Some(ForegroundApp { id: "x", display_name: "x" }))");
}

}  // namespace
}  // namespace quillfen::hook::linux
