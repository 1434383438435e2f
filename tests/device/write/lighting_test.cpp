/*
 * Tests the whole lighting transaction: which path paints the keyboard, what guards it, and the
 * thread it can run on. The chain tries 0x8070 zones, 0x8071 effects, typed per-key 0x8081 and raw
 * per-key 0x8080 in that order, and moves on only if a path has nothing to work with. Before that,
 * a transaction waits for the route lock and then for receiver access. Lit shares the lock, the
 * cache and the abandoned flag with the job it runs, so a test can change them before or during
 * the run and then look at the error, the device and the log.
 */
#include "device/write/lighting.hpp"

#include "device/write/lighting_fixture.hpp"

namespace quillfen::device::write::lighting {
namespace {

using namespace testing;
using E = DeviceError;
using hidpp::v20::ErrorCode;

// The log lines are found by their exact text, so these must match the messages word for word,
// dash included.
constexpr const char* kNo8070 = "no 0x8070 effect engine — trying 0x8071 RGB effects";
constexpr const char* kNo8071 = "no supported 0x8071 static effect — trying per-key paths";

// Marks all bits of all presence pages, so the typed per-key path has zones to paint. Without
// this, the specs in these tests report none and that path hands over to the raw one.
emu::DeviceSpec all_present(emu::DeviceSpec s) {
  for (auto& page : s.key_presence) page.fill(0xFF);
  return s;
}

// A path also counts as missing when its feature is there but unusable: effects without a static
// one, or per-key lighting without present zones. Each hand-over from 0x8070 or 0x8071 logs one
// event, so the two counts show how far the chain went.
TEST(LightingChain, FallsThroughOnlyOnTheMissingFeature) {
  struct Case {
    const char* name;
    emu::DeviceSpec spec;
    std::optional<DeviceError> expected;
    std::size_t no_8070_events;
    std::size_t no_8071_events;
    std::function<bool(const emu::HidppDevice&)> painted;
  };
  const auto all_keys = [](const emu::HidppDevice& dev, int frames) {
    const auto keys = dev.key_colours();
    // An empty map has to fail here, because the loop below would accept it without checking a
    // single colour.
    if (dev.frame_ends() != frames || keys.empty()) return false;
    for (const auto& [key, c] : keys)
      if (c != emu::Rgb{0x12, 0x34, 0x56}) return false;
    return true;
  };
  auto rgb_then_keys = keyboard({kRgbEffects, kPerKeyLighting2});
  rgb_then_keys.rgb_clusters = {{0x0003}};  // no static effect
  rgb_then_keys = all_present(rgb_then_keys);
  // Its presence pages stay empty, so the typed path is entered and left without painting. The
  // single frame end and the 0xE8 keys must then come from the raw path.
  auto typed_empty = keyboard({kPerKeyLighting2, kPerKeyLighting});
  const Case cases[] = {
      {"zones", keyboard({kColorLedEffects, kRgbEffects}), std::nullopt, 0, 0,
       [](const emu::HidppDevice& dev) { return dev.zone_colours().size() == 4 && dev.cluster_effects().empty(); }},
      {"rgb effects", keyboard({kRgbEffects, kPerKeyLighting}), std::nullopt, 1, 0,
       [](const emu::HidppDevice& dev) { return dev.cluster_effects().size() == 1 && dev.frame_ends() == 0; }},
      {"rgb without static effect", rgb_then_keys, std::nullopt, 1, 1,
       [&](const emu::HidppDevice& dev) { return dev.cluster_effects().empty() && all_keys(dev, 1); }},
      {"typed per-key without zones", typed_empty, std::nullopt, 1, 1,
       [&](const emu::HidppDevice& dev) { return dev.key_colours().size() == 0xE8 && all_keys(dev, 1); }},
      {"raw per-key", keyboard({kPerKeyLighting}), std::nullopt, 1, 1,
       [&](const emu::HidppDevice& dev) { return all_keys(dev, 1); }},
      {"nothing", keyboard({}), E::FeatureUnsupported{kPerKeyLighting}, 1, 1,
       [](const emu::HidppDevice& dev) { return dev.frame_ends() == 0; }},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    Lit k(c.spec);
    auto done = k.run();
    if (c.expected) {
      ASSERT_FALSE(done.has_value()) << c.name;
      EXPECT_EQ(done.error(), *c.expected) << c.name;
    } else {
      // GoogleTest evaluates the streamed text only if the check fails. That matters here, since
      // done.error() must not be called on a success.
      EXPECT_TRUE(done.has_value()) << c.name << ": " << done.error().debug();
    }
    ASSERT_TRUE(k.settled()) << c.name;
    EXPECT_EQ(cap.count(kNo8070, kTarget), c.no_8070_events) << c.name;
    EXPECT_EQ(cap.count(kNo8071, kTarget), c.no_8071_events) << c.name;
    EXPECT_TRUE(c.painted(*k.d.device)) << c.name;
  }
}

// Lookups are counted per feature, so a path that resolved its feature a second time would show up
// as 2.
TEST(LightingChain, OnlyRawPerKeyAsksEachFeatureOnce) {
  Lit k(keyboard({kPerKeyLighting}));
  ASSERT_TRUE(k.run().has_value());
  for (auto feature : {kColorLedEffects, kRgbEffects, kPerKeyLighting2, kPerKeyLighting}) {
    EXPECT_EQ(k.lookups(feature), 1u) << feature;
  }
  // One Root probe per path.
  EXPECT_EQ(sent(k.d, emu::feature::kRoot, 1).size(), 4u);
}

// The keyboard offers 0x8071 as well, so the chain would have somewhere to go. Zero lookups of
// that feature show that a refusal or an unreachable device ends it instead, so a real fault is
// not hidden by a later path.
TEST(LightingChain, AnotherFailureEndsTheChain) {
  struct Case {
    const char* name;
    std::function<void(Lit&)> arrange;
    DeviceError expected;
  };
  const Case cases[] = {
      {"refused zone write",
       [](Lit& k) {
         emu::Fault f;
         f.kind = emu::Fault::Kind::ErrorV20;
         f.match = k.d.device->match(kColorLedEffects, 3, 2);
         f.code = emu::err20::kInvalidArgument;
         k.d.device->add_fault(f);
       },
       E::HidppFeature{DeviceOperation::Lighting, kColorLedEffects, ErrorCode::InvalidArgument}},
      {"refused lookup",
       [](Lit& k) {
         emu::Fault f;
         f.kind = emu::Fault::Kind::ErrorV20;
         // This matches the feature lookup itself. The first lookup is for 0x8070, so the error
         // carries ResolveFeature and that feature, and must not be read as the feature being
         // absent.
         f.match = k.d.device->match(emu::feature::kRoot, 0);
         f.code = emu::err20::kBusy;
         k.d.device->add_fault(f);
       },
       E::HidppFeature{DeviceOperation::ResolveFeature, kColorLedEffects, ErrorCode::Busy}},
      {"unreachable", [](Lit& k) { k.d.device->sleep(); }, E::DeviceUnreachable{0xFF}},
  };
  for (const auto& c : cases) {
    hidpp::testing::RigOptions fast;
    fast.timings = hidpp::testing::short_timings();
    Lit k(keyboard({kColorLedEffects, kRgbEffects}), fast);
    c.arrange(k);
    auto done = k.run();
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), c.expected) << c.name;
    EXPECT_EQ(k.lookups(kRgbEffects), 0u) << c.name;
  }
}

TEST(LightingTransaction, DeviceIndexComesFromTheResolvedRoute) {
  // A keyboard in Bolt slot 2: every request and raw report carries index 2.
  auto bolt = emu::Receiver::bolt();
  auto dev = bolt->pair(2, keyboard({kPerKeyLighting}));
  auto rig = hidpp::testing::make_rig(bolt);
  const Route route{Route::Bolt{"EMUBOLT000000001", 2}};
  inventory::channel_cache::ChannelCache cache;
  // The transaction finds its channel in the cache by route, so this entry must exist before the
  // job runs.
  cache.upsert("hidraw-bolt", {route}, rig.channel);
  auto [writer, gate] = hid::device_io::make_gate();
  // The fields are filled by position, so this list has to follow the order in which LightingJob
  // declares them.
  LightingJob job{route,
                  kColour,
                  receiver_access::ReceiverAccess{},
                  gate,
                  target_slot::TargetSlot{},
                  cache,
                  std::make_shared<rt::AsyncMutex>(),
                  std::make_shared<std::atomic<bool>>(false),
                  {}};
  asio::io_context ctx;
  auto done = hidpp::testing::run(ctx, apply_keyboard_colour(std::move(job)));
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  ASSERT_TRUE(Lit::settle(rig));
  EXPECT_EQ(dev->frame_ends(), 1);
  EXPECT_EQ(dev->key_colours().size(), 0xE8u);
  // Byte 1 of a request is the device index. It must be the slot number 2, not the 0xFF of a
  // directly connected keyboard.
  for (const auto& r : dev->requests()) EXPECT_EQ(r[1], 0x02);
}

// The guard is checked once more after the last write. A result that arrives after a suspend, a
// channel change or an abandon is reported as a failure, although the colour did reach the
// keyboard.
TEST(LightingTransaction, GuardTurnsLateSuccessIntoFailure) {
  struct Case {
    const char* name;
    std::function<void(Lit&)> during_last_write;
    DeviceError expected;
  };
  const Case cases[] = {
      {"suspended", [](Lit& k) { k.suspend(); }, E::DeviceNotFound{}},
      {"channel replaced", [](Lit& k) { k.cache.remove_node("hidraw-kbd"); }, E::DeviceNotFound{}},
      {"abandoned", [](Lit& k) { k.abandoned->store(true); }, timed_out()},
  };
  for (const auto& c : cases) {
    Lit k(keyboard({kColorLedEffects}));
    k.d.device->on_request([&k, &c, index = k.d.index(kColorLedEffects)](std::span<const std::uint8_t> r) {
      // Function 3 writes a zone, and its first parameter is the zone. With four zones, zone 3 is
      // the last write, so the change comes too late to stop any of them and only the final check
      // can notice it.
      if (r[2] == index && (r[3] >> 4) == 3 && r[4] == 3) c.during_last_write(k);
    });
    auto done = k.run();
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), c.expected) << c.name;
    // Every zone took the colour all the same.
    EXPECT_EQ(k.d.device->zone_colours().size(), 4u) << c.name;
  }
}

// The same three conditions as above, but already true at the start. The guard then has to act
// before the first request, so even the feature lookup must not be sent.
TEST(LightingTransaction, RefusedBeforeTouchingTheDevice) {
  struct Case {
    const char* name;
    std::function<void(Lit&)> arrange;
    DeviceError expected;
  };
  const Case cases[] = {
      {"suspended", [](Lit& k) { k.suspend(); }, E::DeviceNotFound{}},
      {"no channel", [](Lit& k) { k.cache.remove_node("hidraw-kbd"); }, E::DeviceNotFound{}},
      {"abandoned", [](Lit& k) { k.abandoned->store(true); }, timed_out()},
  };
  for (const auto& c : cases) {
    Lit k(keyboard({kColorLedEffects}));
    c.arrange(k);
    auto done = k.run();
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), c.expected) << c.name;
    EXPECT_TRUE(k.d.device->requests().empty()) << c.name;
  }
}

TEST(LightingTransaction, WaitsAreBounded) {
  // The route lock held by an earlier transaction, then receiver access
  // held exclusively by pairing: each wait gives up after its limit.
  Lit k(keyboard({kColorLedEffects}));
  k.timings.route_lock = std::chrono::milliseconds(30);
  k.timings.receiver_access = std::chrono::milliseconds(30);
  {
    // The lock is held for this block only. It must be free again for the second run, which would
    // otherwise time out on the lock and never reach the wait for receiver access.
    auto held = k.lock->try_lock();
    ASSERT_TRUE(held.has_value());
    auto done = k.run();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), timed_out());
  }
  // The result has to stay alive until after the run, because it holds the exclusive claim that
  // the transaction waits for.
  auto pairing = k.d.run(k.access.exclusive(receiver_access::kPairingClaim));
  auto done = k.run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), timed_out());
  EXPECT_TRUE(k.d.device->requests().empty());
  // The route lock was given back on the way out.
  EXPECT_TRUE(k.lock->try_lock().has_value());
}

TEST(LightingTransaction, SharedBudgetEndsTheChain) {
  // 0x8071 never answers its cluster info: the deadline ends the chain
  // there and the per-key paths never run.
  auto spec = keyboard({kRgbEffects, kPerKeyLighting2});
  spec = all_present(spec);
  Lit k(spec);
  // The budget covers the chain as a whole and not each path. If it started afresh per path, the
  // chain could go on to 0x8081, which is ready to paint here.
  k.timings.write_budget = std::chrono::milliseconds(150);
  emu::Fault f;
  f.kind = emu::Fault::Kind::Drop;
  // The first parameter 0x00 picks the info request of cluster 0. The device-wide request before
  // it has 0xFF there and is still answered, so the path is well under way when the reply goes
  // missing.
  f.match = k.d.device->match(kRgbEffects, 0, 0x00);
  k.d.device->add_fault(f);
  auto done = k.run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), timed_out());
  EXPECT_EQ(k.lookups(kPerKeyLighting2), 0u);
}

// Only the channel timeout becomes the lighting timeout. A missing response is a different error
// and keeps its own text, and the last two cases must name the operation and the feature they came
// from.
TEST(RgbErrorMapping, TimeoutIsTheLightingTimeout) {
  struct Case {
    const char* name;
    hidpp::Error error;
    DeviceError expected;
  };
  Case cases[] = {
      {"timeout", hidpp::Error::channel(hidpp::channel::Error::timeout()), timed_out()},
      {"no response", hidpp::Error::channel(hidpp::channel::Error::no_response()), E::Hidpp{"NoResponse"}},
      {"refused", hidpp::Error::feature(ErrorCode::InvalidArgument),
       E::HidppFeature{DeviceOperation::Lighting, kRgbEffects, ErrorCode::InvalidArgument}},
      {"undecodable", hidpp::Error::unsupported_response(),
       E::UnsupportedResponse{DeviceOperation::Lighting, kRgbEffects}},
  };
  for (const auto& c : cases) EXPECT_EQ(rgb_error_to_device_error(c.error), c.expected) << c.name;
}

// The lighting thread.

bool logged(const log::ScopedCapture& cap, std::string_view message) {
  // The line is written by the lighting thread, so it is polled for instead of read once. The
  // count must be exactly 1: a message logged twice does not pass.
  return hidpp::testing::eventually([&] { return cap.count(message, kThreadTarget) == 1; });
}

TEST(LightingThread, ReportsTheOutcomeAndLogsIt) {
  struct Case {
    const char* name;
    emu::DeviceSpec spec;
    std::optional<DeviceError> expected;
  };
  const Case cases[] = {
      {"completed", keyboard({kColorLedEffects}), std::nullopt},
      {"failed", keyboard({}), E::FeatureUnsupported{kPerKeyLighting}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    Lit k(c.spec);
    auto reply = start_transaction_thread(k.job());
    ASSERT_TRUE(reply.has_value()) << c.name;
    // There are two layers: the outer one says whether the thread sent a reply at all, the inner
    // one is the result of the transaction.
    auto got = reply->blocking_recv();
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.expected) {
      ASSERT_FALSE(got->has_value()) << c.name;
      EXPECT_EQ(got->error(), *c.expected) << c.name;
      ASSERT_TRUE(logged(cap, "lighting transaction failed")) << c.name;
      const auto ev = cap.find("lighting transaction failed", kThreadTarget)[0];
      EXPECT_EQ(ev.level, log::Level::Warn);
      EXPECT_EQ(field(ev, "route"), "direct 046d:4082");
      EXPECT_EQ(field(ev, "error"), c.expected->to_string());
    } else {
      EXPECT_TRUE(got->has_value()) << c.name;
      ASSERT_TRUE(logged(cap, "lighting transaction completed")) << c.name;
      EXPECT_EQ(field(cap.find("lighting transaction completed", kThreadTarget)[0], "route"), "direct 046d:4082");
    }
  }
}

// The held lock keeps the thread waiting until the reply end is gone, so the transaction certainly
// runs with nobody listening. It must still finish, paint the zones and log its outcome.
TEST(LightingThread, RunsOnWhenNobodyWaits) {
  log::ScopedCapture cap;
  Lit k(keyboard({kColorLedEffects}));
  auto held = k.lock->try_lock();
  ASSERT_TRUE(held.has_value());
  {
    auto reply = start_transaction_thread(k.job());
    // Leaving the block destroys the receiving end of the reply; only after that is the lock
    // released.
    ASSERT_TRUE(reply.has_value());
  }
  held.reset();
  ASSERT_TRUE(logged(cap, "lighting transaction completed"));
  EXPECT_EQ(k.d.device->zone_colours().size(), 4u);
}

TEST(LightingThread, AbandonedWhileWaitingForTheRouteSendsNothing) {
  Lit k(keyboard({kColorLedEffects}));
  auto held = k.lock->try_lock();
  ASSERT_TRUE(held.has_value());
  auto reply = start_transaction_thread(k.job());
  ASSERT_TRUE(reply.has_value());
  // The flag must be set before the lock is released. The other way round, the thread could pass
  // its check and start writing first.
  k.abandoned->store(true);
  held.reset();
  auto got = reply->blocking_recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), timed_out());
  EXPECT_TRUE(k.d.device->requests().empty());
}

}  // namespace
}  // namespace quillfen::device::write::lighting
