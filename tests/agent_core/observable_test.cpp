// The published agent state: each setter publishes only a real change, the
// revision counts publications exactly once, and waiting readers wake only
// for them.
#include <gtest/gtest.h>

#include <thread>

#include <asio/io_context.hpp>

#include "agent_core/observable.hpp"
#include "kit/run_awaitable.hpp"

namespace quillfen::agent_core::observable {
namespace {

using device::inventory::ReceiverInfo;
using device::inventory::StandaloneDevice;
using ipc::AgentSnapshot;

// Only `uid` varies, so two calls with the same argument give equal values and "AB" against "AC"
// is a change in exactly one field.
ReceiverInfo receiver(std::string uid) {
  ReceiverInfo r;
  r.name = "Bolt Receiver";
  r.vendor_id = 0x046D;
  r.product_id = 0xC548;
  r.uid = std::move(uid);
  return r;
}

// Takes no argument, so repeated calls give equal values and a repeated inventory can count as
// unchanged.
StandaloneDevice light() {
  StandaloneDevice d;
  d.route = {0x046D, 0xC900, 0xFF43, 0x0202, "usb-1"};
  d.name = "Litra Glow";
  d.online = true;
  return d;
}

TEST(Observable, StartsAtTheInitialSnapshot) {
  const Observable o = Observable::create();
  const AgentSnapshot s = o.snapshot();
  EXPECT_EQ(s.status.version, "0.8.13");
  EXPECT_EQ(s.status.protocol_version, 35u);
  EXPECT_TRUE(s.status.accessibility);
  EXPECT_FALSE(s.status.input_hook);
  EXPECT_FALSE(s.status.launch_at_login);
  EXPECT_TRUE(s.status.input_monitoring);
  EXPECT_EQ(s.status.inventory, ipc::InventoryState::Pending);
  // The initial snapshot is already revision 1, so the tests below start their expected count at
  // 1, not 0.
  EXPECT_EQ(s.revision, 1u);
  EXPECT_FALSE(s.pairing.has_value());
}

// Each step applies a setter and says whether it must publish.
TEST(Observable, PublishesOnlyRealChanges) {
  using Step = std::function<void(Observable&)>;
  // `publishes` is judged against the state left by the steps before it, not against a fresh
  // snapshot. The steps share one Observable, so moving or removing one can change what later ones
  // must report.
  struct Case {
    const char* what;
    Step step;
    bool publishes;
  };
  // Holds one device. The appending step adds a second, which gives the two devices expected at
  // the end.
  const ipc::PairingState discovering{ipc::PairingState::Discovering{{ipc::DiscoveredDevice{{1, 2, 3, 4, 5, 6}, "MX"}}}};
  const std::vector<Case> cases{
      {"first inventory", [](Observable& o) { o.set_inventory(ipc::InventoryState::Ready, {receiver("AB")}, {light()}, false); }, true},
      {"same inventory again", [](Observable& o) { o.set_inventory(ipc::InventoryState::Ready, {receiver("AB")}, {light()}, false); }, false},
      {"only the flag differs", [](Observable& o) { o.set_inventory(ipc::InventoryState::Ready, {receiver("AB")}, {light()}, true); }, true},
      {"a receiver field differs", [](Observable& o) { o.set_inventory(ipc::InventoryState::Ready, {receiver("AC")}, {light()}, true); }, true},
      {"standalone list emptied", [](Observable& o) { o.set_inventory(ipc::InventoryState::Ready, {receiver("AC")}, {}, true); }, true},
      {"launch at login unchanged", [](Observable& o) { o.set_launch_at_login(false); }, false},
      {"launch at login on", [](Observable& o) { o.set_launch_at_login(true); }, true},
      {"pairing absent stays absent", [](Observable& o) { o.set_pairing(std::nullopt); }, false},
      {"pairing starts", [](Observable& o) { o.set_pairing(ipc::PairingState{ipc::PairingState::Starting{}}); }, true},
      {"pairing same state", [](Observable& o) { o.set_pairing(ipc::PairingState{ipc::PairingState::Starting{}}); }, false},
      {"pairing discovers", [&](Observable& o) { o.set_pairing(discovering); }, true},
      {"pairing same discovery", [&](Observable& o) { o.set_pairing(discovering); }, false},
      {"update_pairing reporting no change", [](Observable& o) { o.update_pairing([](auto&) { return false; }); }, false},
      {"update_pairing appending",
       [](Observable& o) {
         // The callback edits the state in place and its return value says whether that counts as
         // a change. `std::get` needs the Discovering state that an earlier step set and would
         // throw on any other alternative.
         o.update_pairing([](std::optional<ipc::PairingState>& p) {
           std::get<ipc::PairingState::Discovering>(p->value).devices.push_back({{9, 9, 9, 9, 9, 9}, "K"});
           return true;
         });
       },
       true},
      {"accessibility unchanged", [](Observable& o) { o.set_accessibility(true, false); }, false},
      {"hook installed", [](Observable& o) { o.set_accessibility(true, true); }, true},
      {"camera unchanged", [](Observable& o) { o.set_camera_active(false); }, false},
      {"camera on", [](Observable& o) { o.set_camera_active(true); }, true},
      {"input monitoring unchanged", [](Observable& o) { o.set_input_monitoring(true); }, false},
  };
  Observable o = Observable::create();
  // Subscribed before the first step, so the reader has nothing pending when the cases begin.
  auto reader = o.subscribe();
  std::uint64_t revision = 1;
  for (const Case& c : cases) {
    c.step(o);
    // Ten of the steps publish, so the expected revision climbs from 1 to 11. A setter that
    // published twice, or published an equal value, would shift this count for the steps after it
    // too.
    if (c.publishes) ++revision;
    EXPECT_EQ(o.revision(), revision) << c.what;
    EXPECT_EQ(reader.has_changed(), c.publishes) << c.what;
    // Done after silent steps as well. Without it, one publication would leave `has_changed()`
    // true and the next silent step would fail.
    reader.mark_seen();
  }
  const AgentSnapshot s = o.snapshot();
  EXPECT_TRUE(s.status.inventory_flag);
  ASSERT_EQ(s.receivers.size(), 1u);
  EXPECT_EQ(s.receivers[0].uid, "AC");
  EXPECT_TRUE(s.standalone.empty());
  EXPECT_EQ(std::get<ipc::PairingState::Discovering>(s.pairing->value).devices.size(), 2u);
}

// Each route's lost controls replace only its own, in place; the same list
// again publishes nothing.
TEST(Observable, LostControlsOfOneRouteReplaceOnlyThatRoutes) {
  using core::hid::route::DeviceRoute;
  const DeviceRoute mouse{DeviceRoute::Bolt{"AB", 1}};
  const DeviceRoute other{DeviceRoute::Direct{0x046D, 0xC08B}};
  // `after` is the whole expected list over both routes, not just the entries of `route`. The
  // cases build on each other, because they share one Observable.
  struct Case {
    const char* what;
    const DeviceRoute* route;
    std::vector<std::uint16_t> cids;
    std::vector<ipc::LostControl> after;
    bool publishes;
  };
  const std::vector<Case> cases{
      {"nothing lost", &mouse, {}, {}, false},
      {"the mouse loses one", &mouse, {0x00C3}, {{mouse, 0x00C3}}, true},
      {"another device loses one", &other, {0x0053}, {{mouse, 0x00C3}, {other, 0x0053}}, true},
      {"the mouse loses a second", &mouse, {0x00C3, 0x00C4}, {{mouse, 0x00C3}, {mouse, 0x00C4}, {other, 0x0053}}, true},
      {"the same again", &mouse, {0x00C3, 0x00C4}, {{mouse, 0x00C3}, {mouse, 0x00C4}, {other, 0x0053}}, false},
      {"the mouse has all back", &mouse, {}, {{other, 0x0053}}, true},
  };
  Observable o = Observable::create();
  std::uint64_t revision = 1;
  for (const Case& c : cases) {
    // The call carries the route's complete current list, so an empty one clears that route. When
    // the mouse goes from {C3} to {C3, C4}, its new entry lands before the other device's entry
    // and not at the end of the list.
    o.set_lost_controls(*c.route, c.cids);
    if (c.publishes) ++revision;
    EXPECT_EQ(o.revision(), revision) << c.what;
    // The order of the entries is compared too, which is what proves the replacement happens in
    // place.
    EXPECT_EQ(o.snapshot().status.lost_controls, c.after) << c.what;
  }
}

// A reader woken by a publication finds the new value and its revision;
// publications from several threads are each counted once.
TEST(Observable, WokenReaderSeesTheNewValueAndEveryPublicationCounts) {
  Observable o = Observable::create();
  // Subscribed before the thread starts, so the publication is noticed even if it happens before
  // the wait below begins.
  auto reader = o.subscribe();
  asio::io_context io;
  // Captures a copy of `o`. Copies share one published state: the reader subscribed through the
  // original still wakes for a change made through this one.
  std::thread writer([o]() mutable {
    Observable mine = o;
    mine.set_launch_at_login(true);
  });
  EXPECT_TRUE(kit::run_awaitable(io, reader.changed()));
  writer.join();
  {
    // The block ends the borrow before the threads below start to publish.
    auto seen = reader.borrow();
    EXPECT_TRUE(seen->status.launch_at_login);
    EXPECT_EQ(seen->revision, 2u);
  }

  // Every publication from any thread raises the revision exactly once.
  std::vector<std::thread> writers;
  // Four threads with 50 updates each make 200 publications on top of revision 2, hence 202. The
  // flag is flipped an even number of times and so ends where it began.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([o]() mutable {
      for (int i = 0; i < 50; ++i) {
        // Reading and flipping the flag both happen inside the callback. A separate snapshot and
        // setter would let two threads read the same value and lose a flip.
        o.update([](AgentSnapshot& s) {
          s.status.inventory_flag = !s.status.inventory_flag;
          return true;
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(o.revision(), 2u + 200u);
  EXPECT_FALSE(o.snapshot().status.inventory_flag);
}

}  // namespace
}  // namespace quillfen::agent_core::observable
