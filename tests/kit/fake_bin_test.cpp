/*
 * Runs fake executables as real child processes, found by bare name through PATH, and checks their
 * output, exit code and recorded arguments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kit/child.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fs.hpp"

namespace quillfen::kit {
namespace {

TEST(FakeBin, ScriptIsFoundOnPathUntilTheFakeGoes) {
  // Unset and empty PATH both become "" here, and the same mapping is applied to the later value.
  std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string dir;
  {
    FakeBin bin;
    dir = bin.dir();
    bin.add("qf-fake-tool", "echo \"fake $1\"");
    EXPECT_EQ(file_mode(dir + "/qf-fake-tool"), 0755);
    auto r = Process::spawn({"qf-fake-tool", "arg"}).wait();
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, "fake arg\n");
  }
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", path_before);
  // The scripts go with their directory, not just the PATH entry.
  EXPECT_FALSE(exists(dir));
}

TEST(FakeBin, RecorderKeepsArgumentsApartAndAnswersAsTold) {
  FakeBin bin;
  bin.add_recorder("systemctl", 1, "state\n");
  // "a unit.service" holds a space, so it comes back as one argument only if the record separates
  // arguments by something other than spaces.
  auto first = Process::spawn({"systemctl", "--user", "enable", "a unit.service"}).wait();
  auto second = Process::spawn({"systemctl", "--user", "daemon-reload"}).wait();
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.out, "state\n");
  auto calls = bin.calls("systemctl");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--user", "enable", "a unit.service"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--user", "daemon-reload"}));
}

}  // namespace
}  // namespace quillfen::kit
