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
#include "vm/action_node.hpp"

namespace quillfen::inject::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using inject::testing::Ev;
using inject::testing::key;
using inject::testing::syn;

using testkit::Node;
using testkit::our_devices;

// Drives the injector through its public calls and compares the device's evdev node with what they
// should have produced. The first test makes the device by emitting from several threads; the
// others open a Node on it before they emit, so they count on the device being there already and
// on test order. The capability test reads the kernel's bitmaps through bits_of, and the last two
// read whole reports back in the order they were written.
template <std::size_t N>
std::bitset<N> bits_of(int fd, unsigned type) {
  // Rounded up to whole bytes: the 16 relative axes need 2 bytes, and a count that isn't a
  // multiple of 8 still gets room for its last bits.
  std::array<unsigned char, (N + 7) / 8> raw{};
  // A failed ioctl gives an empty set, which then fails the caller's comparison.
  if (::ioctl(fd, EVIOCGBIT(type, raw.size()), raw.data()) < 0) return {};
  std::bitset<N> bits;
  // Code i is bit i % 8 of byte i / 8, so REL_WHEEL (8) is the lowest bit of the second byte.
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
  // All emits must have finished before the count, or a second device made late could be missed.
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

  // Type 0 asks for the event types the device supports, not for the codes of one type.
  auto types = bits_of<EV_CNT>(node.fd, 0);
  std::bitset<EV_CNT> expected_types;
  expected_types.set(EV_SYN).set(EV_KEY).set(EV_REL);
  EXPECT_EQ(types, expected_types);

  auto keys = bits_of<KEY_CNT>(node.fd, EV_KEY);
  std::bitset<KEY_CNT> expected_keys;
  for (auto code : action_device_keys) expected_keys.set(code);
  // The fixed number catches a change to action_device_keys itself; in the next comparison both
  // sides would follow such a change.
  EXPECT_EQ(keys.count(), 97u);
  EXPECT_EQ(keys, expected_keys);

  auto rel = bits_of<REL_CNT>(node.fd, EV_REL);
  // Bits 6, 8, 11 and 12: REL_HWHEEL, REL_WHEEL and their two high-resolution axes. In hex, 0x40 +
  // 0x100 + 0x800 + 0x1000 = 0x1940.
  EXPECT_EQ(rel.to_ulong(), 0x1940u);
}

TEST(ActionDevice, EmittedBatchesReadBack) {
  Node node;
  ASSERT_GE(node.fd, 0);
  execute(core::binding::Action(core::binding::ActionKind::Redo));
  // Two reports, one for the presses and one for the releases, with the keys let go in reverse
  // order so that the modifiers outlast Z.
  EXPECT_EQ(node.read(2), (std::vector<Ev>{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_Z, 1), syn,
                                           key(KEY_Z, 0), key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0), syn}));
  execute(core::binding::Action(core::binding::ActionKind::MouseForward));
  EXPECT_EQ(node.read(2), (std::vector<Ev>{key(BTN_EXTRA, 1), syn, key(BTN_EXTRA, 0), syn}));
  emit_scroll(core::ScrollDelta::lines(-1.0, 1.0));
  // One line is 120 high-resolution units, and both resolutions of both axes travel in a single
  // report.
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
  // Both chords need Ctrl, so it is pressed once and released once. The second chord adds only V,
  // letting go of the first lifts only C, and Ctrl goes up with the last chord that holds it.
  EXPECT_EQ(node.read(4), (std::vector<Ev>{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn, key(KEY_V, 1), syn,
                                           key(KEY_C, 0), syn, key(KEY_V, 0), key(KEY_LEFTCTRL, 0), syn}));
}

}  // namespace
}  // namespace quillfen::inject::linux
