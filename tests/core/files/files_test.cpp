/*
 * Checks reading of files and replacement of a file's whole content in real temporary directories.
 * The read tests pin the error code of each kind of failure, and the text variant adds a UTF-8
 * check. The replace tests run for two ways of naming the temporary file and, after success and
 * failure alike, expect the target to be the only entry left.
 */
#include "core/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "kit/fs.hpp"

namespace quillfen::core::files {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, FailuresCarryTheirCause) {
  kit::TempDir dir;
  kit::write_file(dir / "file", "text");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "sub");
  struct Case {
    const char* name;
    ReadOptions options;
    std::errc code;
  };
  // The same directory gives two codes: the plain read reports is_a_directory, while regular_only
  // turns it away as an invalid argument.
  const Case cases[] = {
      {"missing", {}, std::errc::no_such_file_or_directory},
      {"link", {.no_follow = true}, std::errc::too_many_symbolic_link_levels},
      {"sub", {}, std::errc::is_a_directory},
      {"sub", {.regular_only = true}, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    auto r = read_file(dir / c.name, c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().code == c.code) << c.name << ": " << r.error().to_string();
  }
  EXPECT_EQ(read_file(dir / "link"), "text");
}

// Files in /proc report a size of 0, so a reader that relied on the size would return nothing.
TEST(ReadFile, ReadsProcFilesThatReportNoSize) {
  auto r = read_file("/proc/self/stat");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->empty());
}

TEST(ReadUtf8, InvalidUtf8IsAnError) {
  kit::TempDir dir;
  // The byte c3 opens a two-byte sequence that the end of the file cuts short.
  kit::write_file(dir / "bad", "a\xc3");
  auto r = read_utf8(dir / "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::illegal_byte_sequence));
  EXPECT_EQ(r.error().to_string(), "stream did not contain valid UTF-8");
}

struct Naming {
  const char* name;
  std::string temp_name;
};

class ReplaceFile : public ::testing::TestWithParam<Naming> {};

TEST_P(ReplaceFile, ReplacesAndLeavesOnlyTheTarget) {
  kit::TempDir dir;
  kit::write_file(dir / "target", "old", 0600);
  // A temporary file left by a process that died mid-write.
  if (!GetParam().temp_name.empty()) kit::write_file(dir / GetParam().temp_name, "stale", 0600);
  ReplaceOptions options;
  options.temp_name = GetParam().temp_name;
  ASSERT_TRUE(replace_file(dir / "target", "new", options));
  EXPECT_EQ(kit::read_file(dir / "target"), "new");
  EXPECT_EQ(kit::list_dir(dir.path()), std::vector<std::string>{"target"});
}

TEST_P(ReplaceFile, FailureRemovesTheTemporaryFileAndKeepsTheTarget) {
  kit::TempDir dir;
  // A non-empty directory cannot be renamed over.
  kit::make_dirs(dir / "target");
  kit::write_file(dir / "target/keep", "old", 0600);
  ReplaceOptions options;
  options.temp_name = GetParam().temp_name;
  // Syncing the directory follows the rename, so asking for it must not change which step is
  // reported.
  options.sync_directory = true;
  auto r = replace_file(dir / "target", "new", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, "rename");
  EXPECT_EQ(kit::list_dir(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(kit::read_file(dir / "target/keep"), "old");
}

// The last argument turns `name` into the test suffix, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Naming, ReplaceFile,
                         ::testing::Values(Naming{"Random", ""}, Naming{"Fixed", ".target.1.tmp"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quillfen::core::files
