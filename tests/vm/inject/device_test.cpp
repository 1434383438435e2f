// The action device on the real kernel: created once under concurrent first
// emits, announcing exactly its identity, keys and axes, and delivering the
// batches the injector writes, read back from its evdev node.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <linux/input.h>

#include "core/binding/action.hpp"
#include "inject/inject.hpp"
#include "inject/linux/device.hpp"
#include "inject/linux/held.hpp"
#include "inject/linux/scroll.hpp"
#include "inject/support.hpp"
#include "kit/fs.hpp"

namespace quillfen::inject::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using inject::testing::Ev;
using inject::testing::key;
using inject::testing::syn;

std::string trimmed_file(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The input devices named like ours.
std::vector<fs::path> our_devices() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator("/sys/class/input")) {
    if (entry.path().filename().string().starts_with("input") &&
        trimmed_file(entry.path() / "name") == action_device_name) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Opens the device's event node, made from its device number so that no
// wait for devtmpfs is needed.
int open_event_node(const fs::path& device, kit::TempDir& dir) {
  for (const auto& entry : fs::directory_iterator(device)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("event")) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(trimmed_file(entry.path() / "dev").c_str(), "%u:%u", &major, &minor) != 2) continue;
    const std::string node = dir / name;
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0) return -1;
    return ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  return -1;
}

struct Node {
  kit::TempDir dir;
  int fd = -1;
  Node() {
    auto devices = our_devices();
    if (devices.size() == 1) fd = open_event_node(devices[0], dir);
  }
  ~Node() {
    if (fd >= 0) ::close(fd);
  }

  // Reads events until `reports` synchronisation reports came (bounded).
  std::vector<Ev> read(std::size_t reports) {
    std::vector<Ev> out;
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen < reports && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      input_event e[16];
      ssize_t n = ::read(fd, e, sizeof e);
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
        out.push_back({e[i].type, e[i].code, e[i].value});
        if (e[i].type == EV_SYN && e[i].code == SYN_REPORT) ++seen;
      }
    }
    return out;
  }
};

template <std::size_t N>
std::bitset<N> bits_of(int fd, unsigned type) {
  std::array<unsigned char, (N + 7) / 8> raw{};
  if (::ioctl(fd, EVIOCGBIT(type, raw.size()), raw.data()) < 0) return {};
  std::bitset<N> bits;
  for (std::size_t i = 0; i < N; ++i) bits[i] = (raw[i / 8] >> (i % 8)) & 1;
  return bits;
}

// Runs first: nothing in this process has emitted yet.
TEST(ActionDevice, ConcurrentFirstEmitsCreateOneDevice) {
  ASSERT_TRUE(fs::exists("/dev/uinput")) << "uinput is not loaded";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] { emit_events(EventBatch{make_event(EV_REL, REL_WHEEL, 1), sync_report()}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(our_devices().size(), 1u);
}

TEST(ActionDevice, IdentityKeysAndAxesReadBack) {
  Node node;
  ASSERT_GE(node.fd, 0);
  char name[256] = {};
  ASSERT_GE(::ioctl(node.fd, EVIOCGNAME(sizeof name), name), 0);
  EXPECT_STREQ(name, action_device_name);
  input_id id{};
  ASSERT_EQ(::ioctl(node.fd, EVIOCGID, &id), 0);
  EXPECT_EQ(id.bustype, 0x03);
  EXPECT_EQ(id.vendor, 0x1234);
  EXPECT_EQ(id.product, 0x5678);
  EXPECT_EQ(id.version, 0x0111);

  auto types = bits_of<EV_CNT>(node.fd, 0);
  std::bitset<EV_CNT> expected_types;
  expected_types.set(EV_SYN).set(EV_KEY).set(EV_REL);
  EXPECT_EQ(types, expected_types);

  auto keys = bits_of<KEY_CNT>(node.fd, EV_KEY);
  std::bitset<KEY_CNT> expected_keys;
  for (auto code : action_device_keys) expected_keys.set(code);
  EXPECT_EQ(keys.count(), 97u);
  EXPECT_EQ(keys, expected_keys);

  auto rel = bits_of<REL_CNT>(node.fd, EV_REL);
  EXPECT_EQ(rel.to_ulong(), 0x1940u);
}

TEST(ActionDevice, EmittedBatchesReadBack) {
  Node node;
  ASSERT_GE(node.fd, 0);
  execute(core::binding::Action(core::binding::ActionKind::Redo));
  EXPECT_EQ(node.read(2), (std::vector<Ev>{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_Z, 1), syn,
                                           key(KEY_Z, 0), key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0), syn}));
  execute(core::binding::Action(core::binding::ActionKind::MouseForward));
  EXPECT_EQ(node.read(2), (std::vector<Ev>{key(BTN_EXTRA, 1), syn, key(BTN_EXTRA, 0), syn}));
  emit_scroll(core::ScrollDelta::lines(-1.0, 1.0));
  EXPECT_EQ(node.read(1), (std::vector<Ev>{{EV_REL, REL_HWHEEL_HI_RES, -120}, {EV_REL, REL_WHEEL_HI_RES, 120},
                                           {EV_REL, REL_HWHEEL, -1}, {EV_REL, REL_WHEEL, 1}, syn}));
}

TEST(ActionDevice, HeldChordsAcrossTwoHolders) {
  Node node;
  ASSERT_GE(node.fd, 0);
  const core::binding::KeyChord ctrl_c{0x04, 0x06}, ctrl_v{0x04, 0x19};
  update_held_shortcut(std::nullopt, ctrl_c);
  update_held_shortcut(std::nullopt, ctrl_v);
  update_held_shortcut(ctrl_c, std::nullopt);
  update_held_shortcut(ctrl_v, std::nullopt);
  EXPECT_EQ(node.read(4), (std::vector<Ev>{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn, key(KEY_V, 1), syn,
                                           key(KEY_C, 0), syn, key(KEY_V, 0), key(KEY_LEFTCTRL, 0), syn}));
}

}  // namespace
}  // namespace quillfen::inject::linux
