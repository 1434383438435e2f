/*
 * Checks which identifiers count as the program's own windows, and how a foreground application is
 * published into an observable snapshot. The publishing tests each start from a fresh observable,
 * call publish_foreground_app in sequence and read back current_app, recent_apps and the revision,
 * so an expectation depends on the calls before it. The function's return value tells whether
 * anything was published.
 */
#include "agent_core/orchestrator/context_passes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfen::agent_core::orchestrator {
namespace {

TEST(OwnInterface, Cases) {
  struct Case {
    const char* id;
    bool own;
  };
  const Case cases[] = {
      {"org.quillfen.quillfen", true},
      {"org.quillfen.quillfen-dev", true},
      {"org.quillfen.agent.dev", true},
      {"ORG.QUILLFEN.OVERLAY", true},
      {"org.quillfen.other", false},
      {"-dev", false},
      {"/opt/quillfen/QUILLFEN-DESKTOP.EXE", true},
      {"C:\\Program Files\\Quillfen\\quillfen-overlay.exe", true},
      {"QUILLFEN-DESKTOP.EXE", true},
      {"quillfen-desktop", false},  // an executable name counts only with the extension
      {"/usr/bin/quillfen", false},
      {"quillfen-agent.exe.bak", false},
      {"/x/.exe", false},
      {"/x/notquillfen.exe", false},
      {"org.gnome.Terminal", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_interface(c.id), c.own) << c.id;
}

std::vector<std::string> recent_ids(const observable::Observable& o) {
  std::vector<std::string> out;
  for (const auto& a : o.snapshot().recent_apps) out.push_back(a.path);
  return out;
}

// An empty name falls back to the id, so two calls with "editor" give equal values, while
// app("editor", "Editor 2") differs in the display name alone.
hook::ForegroundApp app(std::string id, std::string name = {}) {
  return hook::ForegroundApp{id, name.empty() ? id : name};
}

TEST(ForegroundSnapshot, ThirteenAppsKeepTheTwelveNewest) {
  observable::Observable o = observable::Observable::create();
  std::vector<std::string> want;
  for (int i = 0; i < 13; ++i) {
    EXPECT_TRUE(publish_foreground_app(o, app("app" + std::to_string(i))));
    want.insert(want.begin(), "app" + std::to_string(i));
  }
  // The list runs from app12 down to app0 here, so cutting it to 12 drops app0, the oldest.
  want.resize(12);
  EXPECT_EQ(recent_ids(o), want);

  // Seen again: to the front, no duplicate.
  publish_foreground_app(o, app("app5"));
  std::erase(want, "app5");
  want.insert(want.begin(), "app5");
  EXPECT_EQ(recent_ids(o), want);
}

TEST(ForegroundSnapshot, RepeatsPublishNothingAndOwnInterfacesStayOutOfRecent) {
  observable::Observable o = observable::Observable::create();
  publish_foreground_app(o, app("editor"));
  // Read after the first publication, so the checks below count only later changes: none for the
  // repeat, one for the program's own window.
  const std::uint64_t revision = o.revision();
  EXPECT_FALSE(publish_foreground_app(o, app("editor")));
  EXPECT_EQ(o.revision(), revision);

  EXPECT_TRUE(publish_foreground_app(o, app("org.quillfen.quillfen-dev")));
  EXPECT_EQ(o.snapshot().current_app->path, "org.quillfen.quillfen-dev");
  EXPECT_EQ(recent_ids(o), std::vector<std::string>{"editor"});
  EXPECT_EQ(o.revision(), revision + 1);

  // Only the display name changed: stored, and its recent entry replaced.
  publish_foreground_app(o, app("term"));
  EXPECT_TRUE(publish_foreground_app(o, app("editor", "Editor 2")));
  ASSERT_EQ(o.snapshot().recent_apps.size(), 2u);
  EXPECT_EQ(o.snapshot().recent_apps.front().display_name, "Editor 2");

  // Losing the foreground application counts as a change: current_app empties while both recent
  // entries stay.
  EXPECT_TRUE(publish_foreground_app(o, std::nullopt));
  EXPECT_FALSE(o.snapshot().current_app);
  EXPECT_EQ(o.snapshot().recent_apps.size(), 2u);
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator
