// Light writes end to end: client writes, deliveries and re-apply workers
// over the real native transport, reaching emulated Litra lights through a
// fake sysfs tree. Workers are process-wide, so each test gets a light of
// its own (its serial is the test's name); the lock registries are the
// test's own.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent_core/hardware/light/delivery.hpp"
#include "agent_core/hardware/light/workers.hpp"
#include "agent_core/hardware/light/write.hpp"
#include "device/channel/route.hpp"
#include "device/inventory/standalone.hpp"
#include "device/route_locks.hpp"
#include "device/write/litra.hpp"
#include "hid/bench.hpp"
#include "hid/hooked_transport.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::hardware::light {
namespace {

using context::LightContext;
using core::config::LightCapabilities;
using core::config::LightSettings;
using core::hid::route::DeviceRoute;

using namespace std::chrono_literals;
using context::LightTimings;
using core::config::LightUnit;
using core::config::LightValueRange;
using core::config::RawLightValueRange;
using device::DeviceError;
using device::DeviceOperation;
using device::write::litra::LitraCommand;
using hid::testing::Bench;
using hid::testing::find_info;
using hid::testing::HookedTransport;
using kit::run_awaitable;
namespace emulator = kit::emulator;
using Report = std::vector<std::uint8_t>;

// Builds the capabilities of a light with just the chosen controls; a control left out keeps its
// default, absent range. Dereferencing from_raw is fine here because both ranges, 0 to 100 percent
// and 2700 to 6500 kelvin, are well formed.
LightCapabilities caps(bool power, bool brightness, bool temperature) {
  LightCapabilities c;
  c.power = power;
  if (brightness) c.brightness = *LightValueRange::from_raw(RawLightValueRange{0, 100, 1, LightUnit::Percent});
  if (temperature) c.temperature = *LightValueRange::from_raw(RawLightValueRange{2700, 6500, 100, LightUnit::Kelvin});
  return c;
}
const LightCapabilities kAll = caps(true, true, true);

// Leaving out the temperature means no temperature is configured, which the delivery tests expect
// to send no kelvin report even when the light supports one.
LightSettings settings(bool on, std::uint8_t brightness, std::optional<std::uint16_t> kelvin = std::nullopt) {
  LightSettings s;
  s.enabled = on;
  s.brightness_percent = brightness;
  s.temperature_kelvin = kelvin;
  return s;
}

// Builds the 20-byte report the emulated light is expected to receive: a fixed three-byte prefix,
// the command code, two argument bytes and zeros up to the full length. Whole reports are
// compared, so stray bytes in the padding would fail a test too.
Report report(std::uint8_t code, std::uint8_t a, std::uint8_t b) {
  Report r(20, 0);
  r[0] = 0x11;
  r[1] = 0xFF;
  r[2] = 0x04;
  r[3] = code;
  r[4] = a;
  r[5] = b;
  return r;
}
Report power(bool on) { return report(0x1C, on ? 1 : 0, 0); }
// The percentage goes through the same native_brightness conversion as the production code, so
// these expectations check which command was sent and in what order, not the conversion itself.
Report brightness(std::uint8_t percent) { return report(0x4C, 0, device::write::litra::native_brightness(percent)); }
// The temperature travels high byte first: 5000 is 0x1388, so the arguments are 0x13 and 0x88.
Report kelvin(std::uint16_t k) { return report(0x9C, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)); }

// Returns readable text for a missing field instead of failing, so a mismatch shows up in the
// assertion output as "<absent>".
std::string field(const log::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v ? log::to_text(*v) : "<absent>";
}

// Serves one emulated light on the bench and finds its route the way a real device is found, by
// enumerating nodes. Each context it hands out uses the same transport, gate and lock registries,
// so client writes, deliveries and workers in one test contend for the same locks. Tests stage a
// race by taking the light lock, queueing work behind it and releasing it.
class Lights : public ::testing::Test {
 protected:
  Lights() {
    const std::string serial = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    light_ = std::make_shared<emulator::Litra>(0xC900, "Litra Glow", serial);
    node_ = &bench_.serve(light_);
    transport_ = std::make_shared<HookedTransport>(bench_.transport());
    auto list = run_awaitable(io_, transport_->enumerate_nodes());
    EXPECT_TRUE(list);
    auto info = list ? find_info(*list, *node_, 0xFF43, 0x0202) : std::nullopt;
    EXPECT_TRUE(info);
    if (info) {
      route_ = DeviceRoute{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202,
                                               device::inventory::standalone::raw_identity(*info)}};
    }
    // The setup itself enumerated once. Resetting the count lets tests read it as the number of
    // times a write got as far as looking for the device.
    transport_->enumerations = 0;
  }

  LightContext context(LightTimings timings = {}) const {
    return LightContext{transport_, bench_.gate(), nullptr, nullptr, timings, registries_};
  }
  // The list is cumulative over the whole test, so later checks have to allow for the reports of
  // earlier writes.
  std::vector<Report> sent() { return bench_.served(0).received(); }
  // The reports, once `n` have arrived.
  std::vector<Report> sent_after(std::size_t n) {
    EXPECT_TRUE(bench_.served(0).wait_received(n));
    return sent();
  }
  std::expected<void, DeviceError> client_write(DeviceRoute route, LitraCommand command, LightTimings timings = {}) {
    return run_awaitable(io_, write_light_state(context(timings), std::move(route), command));
  }
  // Runs one delivery as job 1 with the counter also at 1, so the job counts as current and is not
  // cancelled as overtaken. OvertakenJobSendsNothing covers the other case.
  LightApplyResult deliver(const DeviceRoute& route, const LightCapabilities& c, const LightSettings& s,
                           LightTimings timings = {}) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    return run_awaitable(io_, apply_light_state(1, context(timings), c, s, route, counter));
  }
  // Held until the guard goes; the handle keeps the route's lock in the
  // registry meanwhile.
  rt::AsyncMutex::Guard hold_light_lock() {
    held_lock_ = registries_.light_states.lock_for(route_);
    auto held = held_lock_->try_lock();
    EXPECT_TRUE(held);
    return held ? std::move(*held) : rt::AsyncMutex::Guard{};
  }
  // A probe only: the guard from try_lock is a temporary that dies at the end of the expression,
  // so a successful check leaves the lock free again.
  bool light_lock_free() { return registries_.light_states.lock_for(route_)->try_lock().has_value(); }
  // Queues a state and waits until the worker holds it at the light write lock.
  void dispatch_and_wait_at_lock(const LightSettings& s, std::size_t waits = 1) {
    // The log message is the only sign that the worker has taken the state off its queue. Without
    // this wait, a state dispatched next could replace this one in the queue before the worker
    // ever picked it up.
    dispatch_light_reapply(context(), route_, s, kAll);
    ASSERT_TRUE(cap_.wait_for("waiting for the light write lock", kTarget, waits));
  }

  // Members are destroyed in reverse order, so the lock handle and registries go first and the log
  // capture last, after the bench and transport that may still log.
  log::ScopedCapture cap_;
  Bench bench_;
  asio::io_context io_;
  std::shared_ptr<emulator::Litra> light_;
  const kit::sysfs::Node* node_ = nullptr;
  std::shared_ptr<HookedTransport> transport_;
  DeviceRoute route_{DeviceRoute::RawHid{}};
  context::WriteRegistries registries_;
  device::route_locks::RouteLock held_lock_;
};

// --- a client's write ---

TEST_F(Lights, ClientWriteReachesTheLight) {
  ASSERT_TRUE(client_write(route_, {LitraCommand::Power{true}}));
  ASSERT_TRUE(client_write(route_, {LitraCommand::TemperatureKelvin{5000}}));
  EXPECT_EQ(sent_after(2), (std::vector<Report>{power(true), kelvin(5000)}));
  EXPECT_EQ(cap_.count("applied raw Litra command", device::write::litra::kTarget), 2u);
  EXPECT_TRUE(light_lock_free());
}

TEST_F(Lights, ClientWriteRefusals) {
  struct Case {
    const char* name;
    DeviceRoute route;
    LitraCommand command;
    bool suspended;
    DeviceError expected;
  };
  const Case cases[] = {
      {"bolt slot", DeviceRoute{DeviceRoute::Bolt{"ABCD", 2}}, {LitraCommand::Power{true}}, false,
       DeviceError::LightUnsupported{"raw_hid_route"}},
      {"suspended", route_, {LitraCommand::Power{true}}, true, DeviceError::DeviceNotFound{}},
      {"percent 101", route_, {LitraCommand::BrightnessPercent{101}}, false,
       DeviceError::InvalidLightValue{"brightness_percent", 101}},
  };
  // All three refusals must come before the device is looked up, which is why the enumeration
  // count and the received reports are checked once after the loop. The 101 case shows that a
  // value out of range is rejected for a client without opening the light.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench_.suspend(c.suspended);
    auto r = client_write(c.route, c.command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error().debug();
    // Taken and given back, or never taken.
    EXPECT_TRUE(registries_.light_states.lock_for(c.route)->try_lock());
  }
  bench_.suspend(false);
  EXPECT_EQ(transport_->enumerations, 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Lights, SuspendWhileWaitingForTheLightLock) {
  auto held = hold_light_lock();
  std::optional<std::expected<void, DeviceError>> result;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    result = co_await write_light_state(context(), route_, {LitraCommand::Power{true}});
  }, asio::detached);
  // The io_context has already run to completion in the fixture's setup and is therefore stopped;
  // without restart, poll would return at once and the coroutine would never start.
  io_.restart();
  io_.poll();  // the write now waits for the lock
  ASSERT_FALSE(result);
  // The order matters: the gate closes while the write is still waiting, and only then is the lock
  // released. The write must therefore check the gate again after getting the lock, and not rely
  // on a check made before the wait.
  bench_.suspend(true);
  held.unlock();
  io_.restart();
  // Runs handlers until the coroutine has stored its result, and gives up if nothing becomes ready
  // within five seconds, so a lost wake-up fails the test instead of hanging it.
  while (!result && io_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), DeviceError(DeviceError::DeviceNotFound{}));
  EXPECT_TRUE(light_lock_free());
  EXPECT_EQ(transport_->enumerations, 0);
}

// Here the light lock is free and the raw Litra lock is taken, so the write gets past the first
// and stalls on the second. The 50 ms client limit has to cover that wait too, and the light lock
// must be given back when it expires.
TEST_F(Lights, RawLockHeldPastTheClientLimitTimesOut) {
  auto raw_lock = registries_.litra_raw.lock_for(route_);
  auto raw = raw_lock->try_lock();
  ASSERT_TRUE(raw);
  LightTimings timings;
  timings.client_write = 50ms;
  auto r = client_write(route_, {LitraCommand::Power{true}}, timings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeviceError(DeviceError::RequestTimedOut{DeviceOperation::Light}));
  EXPECT_TRUE(light_lock_free());
  EXPECT_TRUE(sent().empty());
}

// Routes a client sends that are no light, or no light of ours, leave
// nothing in the lock registries; a light the inventory gave a worker keeps
// its locks, and writes to it still wait for each other.
TEST_F(Lights, ClientRoutesLeaveNoLocksBehind) {
  const auto& raw_locks = registries_.litra_raw;
  const auto& light_locks = registries_.light_states;
  // Copies the real light's route and changes only the identity, so the route has the right shape
  // and product but matches no device on the bench.
  auto made_up = [this](int i) {
    auto r = route_;
    std::get<DeviceRoute::RawHid>(r.value).identity = "serial:made-up-" + std::to_string(i);
    return r;
  };
  const DeviceRoute bolt{DeviceRoute::Bolt{"ABCD", 2}};
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // Covers three kinds of refusal per round: receiver slots 0 to 6, direct routes with product
    // ids 0 to 49, and raw HID routes to lights that do not exist. Only the last looks like a
    // light, so it is the one that could leave locks behind after a failed lookup.
    const DeviceRoute routes[] = {DeviceRoute{DeviceRoute::Bolt{"ABCD", static_cast<std::uint8_t>(i % 7)}},
                                  DeviceRoute{DeviceRoute::Direct{0x046D, static_cast<std::uint16_t>(i)}},
                                  made_up(i)};
    for (const auto& route : routes) {
      auto r = client_write(route, {LitraCommand::Power{true}});
      ASSERT_FALSE(r);
      EXPECT_FALSE(light_locks.tracks(route)) << route.to_string();
      EXPECT_FALSE(raw_locks.tracks(route)) << route.to_string();
    }
  }
  // The per-route checks ask about known keys; the size also catches an entry left under some
  // other key.
  EXPECT_EQ(light_locks.size(), 0u);
  // A route that is no light is refused without touching the registry: a
  // holder of that route's lock does not hold it up.
  auto bolt_lock = light_locks.lock_for(bolt);
  auto bolt_held = bolt_lock->try_lock();
  ASSERT_TRUE(bolt_held);
  auto refused = client_write(bolt, {LitraCommand::Power{true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DeviceError(DeviceError::LightUnsupported{"raw_hid_route"}));
  EXPECT_TRUE(sent().empty());

  // The real light, once its worker exists, keeps both locks.
  dispatch_light_reapply(context(), route_, settings(true, 10), kAll);
  // Waiting for completion makes sure the worker exists and has used both locks before they are
  // checked, and that its two reports come before the client's.
  ASSERT_TRUE(cap_.wait_for("light re-apply completed", kTarget));
  EXPECT_TRUE(light_locks.tracks(route_));
  EXPECT_TRUE(raw_locks.tracks(route_));
  // A client's write to it waits for the lock the worker holds.
  auto held = hold_light_lock();
  // With the test's handle gone, the registry entry survives only through the worker's. If the
  // client were given a fresh lock instead, it would not wait and the check below would find a
  // result already.
  held_lock_.reset();  // only the worker's handle is left
  std::optional<std::expected<void, DeviceError>> result;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    result = co_await write_light_state(context(), route_, {LitraCommand::Power{false}});
  }, asio::detached);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(result);
  held.unlock();
  io_.restart();
  while (!result && io_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // The first two reports come from the worker's state, on at 10 percent, and the third from the
  // client once the lock was released.
  EXPECT_EQ(sent_after(3), (std::vector<Report>{power(true), brightness(10), power(false)}));
}

// --- one state delivered ---

TEST_F(Lights, DeliverySendsWhatTheLightCanTake) {
  // A report goes out only when the light has the control and, for temperature, when a value is
  // set. With settings of on, 40 and 3000 on a temperature-only light, just the kelvin report is
  // expected.
  struct Case {
    const char* name;
    LightCapabilities capabilities;
    LightSettings settings;
    std::vector<Report> expected;
  };
  const Case cases[] = {
      {"power and brightness, no temperature set", kAll, settings(true, 40), {power(true), brightness(40)}},
      {"all three", kAll, settings(false, 0, 6500), {power(false), brightness(0), kelvin(6500)}},
      {"temperature only", caps(false, false, true), settings(true, 40, 3000), {kelvin(3000)}},
      {"no controls", caps(false, false, false), settings(true, 40, 3000), {}},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deliver(route_, c.capabilities, c.settings);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, LightApplied::Applied);
    total += c.expected.size();
    const auto all = sent_after(total);
    // Compares the tail that belongs to this case. After the first case the total is 2; the second
    // adds 3, so its reports are the last three of five.
    EXPECT_EQ(std::vector<Report>(all.end() - static_cast<std::ptrdiff_t>(c.expected.size()), all.end()), c.expected);
  }
}

TEST_F(Lights, DeliveryStopsAtTheFirstFailure) {
  auto other = route_;
  // Everything but the product id matches the real light, so the refusal can come only from the
  // product check.
  std::get<DeviceRoute::RawHid>(other.value).product_id = 0xC902;
  struct Case {
    const char* name;
    DeviceRoute route;
    LightSettings settings;
    DeviceError expected;
    std::vector<Report> sent;
  };
  const Case cases[] = {
      {"direct route", DeviceRoute{DeviceRoute::Direct{0x046D, 0xC900}}, settings(true, 40),
       DeviceError::LightUnsupported{"raw_hid_route"}, {}},
      {"bolt route", DeviceRoute{DeviceRoute::Bolt{"ABCD", 1}}, settings(true, 40),
       DeviceError::LightUnsupported{"raw_hid_route"}, {}},
      {"other product", other, settings(true, 40), DeviceError::LightUnsupported{"raw_hid_route"}, {}},
      {"percent 101", route_, settings(true, 101, 5000), DeviceError::InvalidLightValue{"brightness_percent", 101},
       {power(true)}},
  };
  // Commands go out one at a time and earlier ones are not undone. With brightness 101 the power
  // report has already been sent when the value is refused, and the temperature of 5000 is never
  // reached, so the running total ends at 1.
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deliver(c.route, kAll, c.settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error().debug();
    total += c.sent.size();
    EXPECT_EQ(sent_after(total).size(), total);
  }
  // Only the Litra route came as far as the transport.
  EXPECT_EQ(transport_->enumerations, 1);
  EXPECT_TRUE(light_lock_free());
}

TEST_F(Lights, SuspendBetweenCommandsCancelsTheRest) {
  // The hook closes the gate right after the power report, so the check before the next command
  // sees it closed. The state ends as cancelled, not as an error, and the device is not looked up
  // again.
  transport_->after_write = [this] { bench_.suspend(true); };
  auto r = deliver(route_, kAll, settings(true, 40, 5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, LightApplied::Cancelled);
  EXPECT_EQ(sent_after(1), std::vector<Report>{power(true)});
  EXPECT_EQ(transport_->enumerations, 1);
}

TEST_F(Lights, UnansweredWriteFailsTheStateAndFreesTheLock) {
  transport_->hang_writes = true;
  LightTimings timings;
  // Only the limit on a single raw write is shortened, so the timeout comes from the hanging write
  // itself and not from an overall deadline.
  timings.raw.write = 50ms;
  auto r = deliver(route_, kAll, settings(true, 40), timings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeviceError(DeviceError::RequestTimedOut{DeviceOperation::Light}));
  EXPECT_EQ(transport_->enumerations, 1);  // brightness never tried
  EXPECT_TRUE(light_lock_free());
}

TEST_F(Lights, OvertakenJobSendsNothing) {
  // Job 1 runs against a counter already at 2, meaning a newer job was issued. It has to notice
  // this before looking for the device, hence no enumerations.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(2);
  auto r = run_awaitable(io_, apply_light_state(1, context(), kAll, settings(true, 40), route_, counter));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, LightApplied::Cancelled);
  EXPECT_EQ(transport_->enumerations, 0);
}

// --- re-apply workers ---

TEST_F(Lights, ClientWriteBeatsAQueuedReapply) {
  // The re-apply is ahead of the client in the lock's queue, so it gets the lock first. The
  // client's request has already cancelled it by then, so it skips without sending, and the light
  // ends off as the client asked. Polling before the unlock is essential: it lets the client
  // register its request while the re-apply is still waiting.
  auto held = hold_light_lock();
  dispatch_and_wait_at_lock(settings(true, 10));
  // The client asks while the re-apply holds its place in the lock's queue.
  std::optional<std::expected<void, DeviceError>> result;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    result = co_await write_light_state(context(), route_, {LitraCommand::Power{false}});
  }, asio::detached);
  io_.restart();
  io_.poll();
  held.unlock();
  io_.restart();
  while (!result && io_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  ASSERT_TRUE(cap_.wait_for("skipping canceled light re-apply", kTarget));
  EXPECT_EQ(sent_after(1), std::vector<Report>{power(false)});
  EXPECT_FALSE(light_->state().on);
  EXPECT_EQ(cap_.count("light re-apply completed", kTarget), 0u);
}

TEST_F(Lights, StateQueuedBeforeACancelIsSuperseded) {
  auto held = hold_light_lock();
  dispatch_and_wait_at_lock(settings(true, 10));
  dispatch_light_reapply(context(), route_, settings(true, 20), kAll);
  // The cancel outdates both states, which are in different places: 10 percent is held at the lock
  // and is reported as canceled, while 20 percent is still in the worker's queue and is reported
  // as superseded when taken out. Neither may reach the light.
  EXPECT_TRUE(LightWorkerRegistry::process().cancel(route_));  // as a client's write does
  held.unlock();
  ASSERT_TRUE(cap_.wait_for("skipping superseded light re-apply", kTarget));
  const auto canceled = cap_.find("skipping canceled light re-apply", kTarget);
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(field(canceled[0], "route"), route_.to_string());
  EXPECT_TRUE(sent().empty());
}

TEST_F(Lights, BurstWhileBusyGivesOneMoreSequence) {
  auto held = hold_light_lock();
  dispatch_and_wait_at_lock(settings(true, 10));
  // While the worker is stuck at the lock with 10 percent, these pile up in its queue. After the
  // release it skips 10, drains the queue down to the last state and sends a single sequence with
  // 70; 20 and 30 are dropped.
  for (int b : {20, 30, 70}) {
    dispatch_light_reapply(context(), route_, settings(true, static_cast<std::uint8_t>(b)), kAll);
  }
  held.unlock();
  ASSERT_TRUE(cap_.wait_for("light re-apply completed", kTarget));
  EXPECT_EQ(sent_after(2), (std::vector<Report>{power(true), brightness(70)}));
  const auto done = cap_.find("light re-apply completed", kTarget);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(field(done[0], "brightness"), "70");
  // The held state was overtaken at the lock; the middle ones went in the
  // drain without a word.
  EXPECT_EQ(cap_.count("skipping canceled light re-apply", kTarget), 1u);
  EXPECT_EQ(cap_.count("skipping superseded light re-apply", kTarget), 0u);
}

// Checks the level, message and fields logged for each way a dispatch can end, along with the
// reports sent. A state with nothing to send still counts as completed, and an absent route is
// logged without any worker outcome.
TEST_F(Lights, WorkerOutcomes) {
  struct Case {
    const char* name;
    std::optional<DeviceRoute> route;
    LightCapabilities capabilities;
    LightSettings settings;
    bool suspended;
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<Report> sent;
  };
  const DeviceRoute direct{DeviceRoute::Direct{0x046D, 0xC900}};
  const Case cases[] = {
      {"completed", route_, kAll, settings(true, 40, 5000), false, log::Level::Info, "light re-apply completed",
       {{"route", route_.to_string()}, {"enabled", "true"}, {"brightness", "40"}, {"temperature", "Some(5000)"}},
       {power(true), brightness(40), kelvin(5000)}},
      {"no controls", route_, caps(false, false, false), settings(false, 5), false, log::Level::Info,
       "light re-apply completed", {{"enabled", "false"}, {"brightness", "5"}, {"temperature", "None"}}, {}},
      {"suspended", route_, kAll, settings(true, 40), true, log::Level::Debug,
       "host device I/O suspended — light re-apply skipped", {{"route", route_.to_string()}}, {}},
      {"failed", direct, kAll, settings(true, 40), false, log::Level::Warn, "light settings re-apply failed",
       {{"route", direct.to_string()}, {"error", "LightUnsupported { control: \"raw_hid_route\" }"}}, {}},
      {"no route", std::nullopt, kAll, settings(true, 40), false, log::Level::Debug,
       "no target device — light write skipped", {}, {}},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases share the completed message, so without clearing the capture the wait would be
    // satisfied by the earlier event and its fields compared instead.
    cap_.sink().clear();
    bench_.suspend(c.suspended);
    dispatch_light_reapply(context(), c.route, c.settings, c.capabilities);
    ASSERT_TRUE(cap_.wait_for(c.message, kTarget));
    const auto e = cap_.find(c.message, kTarget).at(0);
    EXPECT_EQ(e.level, c.level);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(field(e, name), value) << name;
    total += c.sent.size();
    const auto all = sent_after(total);
    // The tail comparison alone would not show reports sent in addition to the expected ones when
    // they look alike; the exact total does.
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(std::vector<Report>(all.end() - static_cast<std::ptrdiff_t>(c.sent.size()), all.end()), c.sent);
  }
  bench_.suspend(false);
}

// Colons are replaced throughout the name, both those in the route's own text and those inside the
// identity, while quotes, slashes and brackets stay as they are.
TEST(LightWorkerThreadName, ColonsBecomeDashes) {
  const DeviceRoute route{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "id:DevPath(\"/a:b\")"}};
  EXPECT_EQ(light_worker_thread_name(route),
            "quillfen-light-raw 046d-c900 usage ff43-0202 (id-DevPath(\"/a-b\"))");
}

}  // namespace
}  // namespace quillfen::agent_core::hardware::light
