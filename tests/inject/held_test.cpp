// Held chords: one count per key across holders, read back as key edges.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "inject/linux/held.hpp"
#include "inject/support.hpp"
#include "log/capture.hpp"

namespace quillfen::inject::testing {
namespace {

using core::binding::KeyChord;
using linux::update_held_shortcut;

// Drives update_held_shortcut with pairs of previous and next chord and reads the resulting key
// edges from the event pipe. The counts per key live behind that function and outlast a single
// call, so each scenario has to release what it pressed or the next one starts with keys held. One
// test plays fixed sequences step by step; the other lets threads compete and replays their output
// as a log of key states.
constexpr KeyChord ctrl_c{0x04, 0x06};
constexpr KeyChord ctrl_v{0x04, 0x19};
// As a mask 0x06 is Ctrl (0x04) plus Shift (0x02), whereas in ctrl_c the same number is the usage
// for C.
constexpr KeyChord ctrl_shift_k{0x06, 0x0E};
constexpr KeyChord cmd_ctrl_c{0x05, 0x06};
// Usage 0x39 maps to no key, so Shift is all this chord can write.
constexpr KeyChord shift_capslock{0x02, 0x39};

// One change by one holder: none to a chord is a press, a chord to none a release, and two chords
// a move. An empty expected list means that no batch may be written.
struct HeldStep {
  std::optional<KeyChord> previous;
  std::optional<KeyChord> next;
  Batches expected;
  std::size_t warnings = 0;
};

void run(const char* name, const std::vector<HeldStep>& steps) {
  use_event_pipe();
  // Throws away batches left in the pipe, which would otherwise be credited to the first step.
  take_batches();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    log::ScopedCapture logs;
    update_held_shortcut(steps[i].previous, steps[i].next);
    EXPECT_EQ(take_batches(), steps[i].expected) << name << ", step " << i;
    EXPECT_EQ(logs.count("held shortcut usage has no Linux mapping — edge ignored"), steps[i].warnings)
        << name << ", step " << i;
  }
}

TEST(HeldShortcut, Sequences) {
  const std::optional<KeyChord> none;
  // Every sequence ends with nothing held, so the next starts clean.
  run("press then release one chord",
      {{none, ctrl_shift_k, {{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1), syn}}},
       {ctrl_shift_k, none, {{key(KEY_K, 0), key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0), syn}}}});
  // Ctrl counts 1, 2, 1, 0 over the four steps, so it is written just at the first press and the
  // last release, while C and V go up with their own holder.
  run("two holders share Ctrl",
      {{none, ctrl_c, {{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn}}},
       {none, ctrl_v, {{key(KEY_V, 1), syn}}},
       {ctrl_c, none, {{key(KEY_C, 0), syn}}},
       {ctrl_v, none, {{key(KEY_V, 0), key(KEY_LEFTCTRL, 0), syn}}}});
  // The move writes the release of C and the press of V as two batches; Ctrl belongs to both
  // chords and is not written.
  run("one holder moves between chords, Ctrl stays down",
      {{none, ctrl_c, {{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn}}},
       {ctrl_c, ctrl_v, {{key(KEY_C, 0), syn}, {key(KEY_V, 1), syn}}},
       {ctrl_v, none, {{key(KEY_V, 0), key(KEY_LEFTCTRL, 0), syn}}}});
  run("the same chord before and after changes nothing",
      {{none, ctrl_c, {{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn}}},
       {ctrl_c, ctrl_c, {}},
       {ctrl_c, none, {{key(KEY_C, 0), key(KEY_LEFTCTRL, 0), syn}}}});
  run("two holders of one chord: the key goes up with the last",
      {{none, ctrl_c, {{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn}}},
       {none, ctrl_c, {}},
       {ctrl_c, none, {}},
       {ctrl_c, none, {{key(KEY_C, 0), key(KEY_LEFTCTRL, 0), syn}}}});
  run("nothing to nothing", {{none, none, {}}});
  // A count must stop at zero. Were the stray release to leave -1, the next press would only bring
  // it to 0 and write nothing.
  run("release of a chord never pressed", {{ctrl_c, none, {}}, {none, ctrl_c, {{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn}}},
                                           {ctrl_c, none, {{key(KEY_C, 0), key(KEY_LEFTCTRL, 0), syn}}}});
  run("command and control are one Ctrl unit",
      {{none, cmd_ctrl_c, {{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn}}},
       {cmd_ctrl_c, none, {{key(KEY_C, 0), key(KEY_LEFTCTRL, 0), syn}}}});
  // Both edges warn and Shift is still written, unlike tap_chord, which sends nothing at all for
  // an unmapped usage.
  run("an unmapped key is counted but never written",
      {{none, shift_capslock, {{key(KEY_LEFTSHIFT, 1), syn}}, 1},
       {shift_capslock, none, {{key(KEY_LEFTSHIFT, 0), syn}}, 1}});
}

TEST(HeldShortcut, ConcurrentHoldersLeaveEveryKeyUpAndEveryBatchWhole) {
  use_event_pipe();
  take_batches();
  // Many threads take and drop overlapping chords; in the end every press
  // has its release and no batch is torn.
  constexpr int rounds = 200;
  std::vector<std::thread> threads;
  // All three chords contain Ctrl, so the threads compete for its count.
  for (KeyChord chord : {ctrl_c, ctrl_v, ctrl_shift_k}) {
    threads.emplace_back([chord] {
      for (int i = 0; i < rounds; ++i) {
        update_held_shortcut(std::nullopt, chord);
        update_held_shortcut(chord, std::nullopt);
      }
    });
  }
  // Joining first makes sure that the last releases are written before the pipe is read.
  for (auto& t : threads) t.join();
  std::map<std::uint16_t, int> down;
  for (const auto& batch : take_batches()) {
    ASSERT_EQ(batch.back(), syn);
    for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
      const auto& e = batch[i];
      ASSERT_EQ(e.type, EV_KEY);
      // Tracks the state a reader of the device would see. It must stay at 0 or 1 although up to
      // three threads hold Ctrl at once, which also requires batches to be written in the order in
      // which the counts changed.
      down[e.code] += e.value == 1 ? 1 : -1;
      ASSERT_GE(down[e.code], 0) << "a key released while up";
      ASSERT_LE(down[e.code], 1) << "a key pressed while down";
    }
  }
  for (const auto& [code, d] : down) EXPECT_EQ(d, 0) << "key " << code << " left down";
}

}  // namespace
}  // namespace quillfen::inject::testing
