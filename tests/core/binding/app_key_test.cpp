/*
 * Checks that an application id becomes an `exe:` key only when it is a path, with either kind of
 * slash, whose last component has a name before a final .exe in any letter case.
 */
#include "core/binding/app_key.hpp"

#include <gtest/gtest.h>

namespace {

using quillfen::core::binding::exe_app_key;

TEST(ExeAppKey, OnlyPathsToExeFiles) {
  // Only the file name survives, in lower case: a\\b/c.ExE gives exe:c.exe.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"C:\\Apps\\Tool.EXE", "exe:tool.exe"},
      {"/opt/installer/Setup.EXE", "exe:setup.exe"},
      {"wine/x/Notepad.exe", "exe:notepad.exe"},
      {"a\\b/c.ExE", "exe:c.exe"},
      {"dir/my.tool.exe", "exe:my.tool.exe"},
      {"Tool.EXE", std::nullopt},  // no separator
      {"C:\\Apps\\.exe", std::nullopt},
      {"C:\\Apps\\..", std::nullopt},
      {"C:\\Apps\\", std::nullopt},
      {"C:\\Apps\\tool.exe.bak", std::nullopt},
      {"C:\\Apps\\tool.exee", std::nullopt},
      {"C:\\Apps\\tool", std::nullopt},
      {"org.gnome.Terminal", std::nullopt},
  };
  for (const auto& [id, key] : cases) EXPECT_EQ(exe_app_key(id), key) << id;
}

}  // namespace
