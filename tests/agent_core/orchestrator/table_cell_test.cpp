#include "agent_core/orchestrator/table_cell.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/orchestrator/hook_maps.hpp"

namespace quillfen::agent_core::orchestrator {
namespace {

using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;
using core::binding::GestureDirection;
using core::config::Config;
using hook::linux::pointer::PointerTarget;
using hook::linux::pointer::PointerWindow;
using F = BindingButton::Form;
using K = ActionKind;
using D = GestureDirection;

// Four hook maps that differ in every table; value n is variant n % 4 with
// n in `device_key`, so a reader that saw parts of two values can tell.
const std::array<HookMaps, 4>& variants() {
  static const std::array<HookMaps, 4> all = [] {
    std::array<HookMaps, 4> out;
    const std::array<K, 4> kinds{K::Copy, K::Paste, K::Cut, K::Undo};
    for (std::size_t i = 0; i < out.size(); ++i) {
      Config config;
      auto& b = config.devices["d"].bindings;
      b[F::Back] = Binding::gestures({{D::Up, kinds[i]}});
      b[F::Forward] = kinds[(i + 1) % 4];
      b[BindingButton::control(static_cast<std::uint16_t>(0xC0 + i))] = kinds[(i + 2) % 4];
      out[i] = build_hook_maps(config, std::nullopt,
                               PointerWindow{std::nullopt, PointerTarget::of(PointerTarget::Kind::Unknown)},
                               std::string("d"));
    }
    return out;
  }();
  return all;
}

HookMaps numbered(std::uint64_t n) {
  HookMaps m = variants()[n % 4];
  m.device_key = std::to_string(n);
  return m;
}

// The number of a whole value; none for a mix.
std::optional<std::uint64_t> whole(const HookMaps& m) {
  if (!m.device_key) return std::nullopt;
  const std::uint64_t n = std::stoull(*m.device_key);
  const HookMaps& v = variants()[n % 4];
  if (m.tap_bindings != v.tap_bindings || m.gesture_maps != v.gesture_maps || m.pointer_target != v.pointer_target)
    return std::nullopt;
  return n;
}

// Readers on several threads, each way of reading, while one writer installs
// and edits back to back: every read sees one whole value, never an older
// one than before, and every edit begins from the install before it. A value
// destroyed while a reader still holds it shows under ASan, one never
// destroyed under LeakSanitizer.
TEST(TableCell, ReadersSeeWholeValuesInInstallOrderWhileInstallsRun) {
  constexpr std::uint64_t kInstalls = 3000;
  constexpr int kReaders = 4;
  HookMapsLock cell = make_shared_table<HookMaps>(numbered(0));
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lock(faults_mutex);
    if (faults.size() < 8) faults.push_back(std::move(what));
  };
  std::atomic<bool> done{false};
  std::latch reading(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      HookMapsLock handle = cell;  // a hook thread's own handle
      std::uint64_t last = 0;
      bool first = true;
      while (!done.load()) {
        std::optional<std::uint64_t> seen;
        bool read = true;
        auto look = [&](const HookMaps& m) {
          seen = whole(m);
          if (!seen) fault("reader " + std::to_string(r) + " saw a mixed value");
        };
        switch (r % 3) {
          case 0: handle->read(look); break;
          case 1: read = handle->try_read(look); break;
          default: look(handle->copy()); break;
        }
        if (first) reading.count_down();
        first = false;
        if (!read || !seen) continue;
        if (*seen < last) fault("reader " + std::to_string(r) + " went back from " + std::to_string(last));
        last = *seen;
      }
    });
  }
  reading.wait();
  for (std::uint64_t n = 1; n <= kInstalls; ++n) {
    if (n % 4 == 0) {
      cell->write([&](HookMaps& m) {
        if (whole(m) != n - 1) fault("an edit began from " + m.device_key.value_or("none"));
        m = numbered(n);
      });
    } else {
      cell->replace(numbered(n));
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(whole(cell->copy()), kInstalls);
}

// A replaced value lives on while a read that may hold it goes on, also one
// that has finished a nested read of another cell in the meantime; the
// writer does not wait for it, reads begun after the swap see the new
// value, and a later write destroys the old one on the writer's thread.
TEST(TableCell, AReplacedValueLivesOnUntilTheReadsThatMayHoldItEnd) {
  using Held = std::shared_ptr<const HookMaps>;
  std::thread::id destroyed_on;
  auto tracked = [&](std::uint64_t n) {
    return Held(new HookMaps(numbered(n)), [&](const HookMaps* m) {
      destroyed_on = std::this_thread::get_id();
      delete m;
    });
  };
  auto cell = make_shared_table<Held>(tracked(1));
  HookMapsLock other = make_shared_table<HookMaps>(numbered(7));
  const std::weak_ptr<const HookMaps> first = cell->copy();
  std::promise<void> inside, go;
  std::optional<std::uint64_t> held;
  std::thread reader([&] {
    cell->read([&](const Held& h) {
      EXPECT_EQ(other->read([](const HookMaps& o) { return whole(o); }), 7u);
      inside.set_value();
      go.get_future().wait();
      held = whole(*h);
    });
  });
  inside.get_future().wait();
  cell->replace(Held(std::make_shared<const HookMaps>(numbered(2))));
  cell->replace(Held(std::make_shared<const HookMaps>(numbered(3))));
  EXPECT_EQ(whole(*cell->copy()), 3u);
  EXPECT_FALSE(first.expired());
  go.set_value();
  reader.join();
  EXPECT_EQ(held, 1u);
  cell->replace(Held(std::make_shared<const HookMaps>(numbered(4))));
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(destroyed_on, std::this_thread::get_id());
}

// A write from inside a read of another cell goes through, and the value
// being read stays whole.
TEST(TableCell, AnInstallFromInsideAReadOfAnotherCellGoesThrough) {
  HookMapsLock cell = make_shared_table<HookMaps>(numbered(1));
  HookMapsLock other = make_shared_table<HookMaps>(numbered(5));
  other->read([&](const HookMaps& o) {
    cell->replace(numbered(2));
    cell->write([](HookMaps& m) { m = numbered(3); });
    other->replace(numbered(6));
    EXPECT_EQ(whole(o), 5u);
  });
  EXPECT_EQ(whole(cell->copy()), 3u);
  EXPECT_EQ(whole(other->copy()), 6u);
}

// An edit works on a copy: readers keep the value before it until it is put
// in place whole, the input path's try is refused meanwhile, and an edit
// that throws changes nothing.
TEST(TableCell, AnEditReplacesTheValueWholeOrNotAtAll) {
  HookMapsLock cell = make_shared_table<HookMaps>(numbered(1));
  EXPECT_THROW(cell->write([](HookMaps& m) {
    m = numbered(2);
    throw std::runtime_error("edit failed");
  }),
               std::runtime_error);
  EXPECT_EQ(whole(cell->copy()), 1u);
  EXPECT_TRUE(cell->try_read([](const HookMaps&) {}));

  std::promise<void> editing, finish;
  std::thread writer([&] {
    cell->write([&](HookMaps& m) {
      m.device_key = "2";
      editing.set_value();
      finish.get_future().wait();
      m = numbered(2);
    });
  });
  editing.get_future().wait();
  EXPECT_EQ(cell->read([](const HookMaps& m) { return whole(m); }), 1u);
  bool called = false;
  EXPECT_FALSE(cell->try_read([&](const HookMaps&) { called = true; }));
  EXPECT_FALSE(called);
  finish.set_value();
  writer.join();
  EXPECT_EQ(whole(cell->copy()), 2u);
  EXPECT_EQ(cell->write([](HookMaps& m) { return whole(m); }), 2u);
  EXPECT_TRUE(cell->try_read([](const HookMaps&) {}));
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator
