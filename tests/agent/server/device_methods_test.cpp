// The device-setting methods through the real socket and client, against
// emulated devices found by the real inventory pass: a Bolt receiver with a
// mouse (slot 1) and a keyboard (slot 2), and a wired mouse on its own node.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/device_frame.hpp"
#include "agent/server/server.hpp"
#include "agent_core/hardware/fn_lock_write.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "device/inventory/build.hpp"
#include "device/write/readings.hpp"
#include "hid/bench.hpp"
#include "ipc/client.hpp"
#include "kit/env.hpp"
#include "log/capture.hpp"
#include "rt/runtime.hpp"

namespace quillfen::device {
// GoogleTest finds this through the namespace of its argument, so it has to live beside
// `DeviceError`. Failed comparisons then print the error readably.
void PrintTo(const DeviceError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace quillfen::device

namespace quillfen::agent::server {
namespace {

namespace fs = std::filesystem;
namespace emu = kit::emulator;
namespace ss = core::hid::smartshift;
using namespace std::chrono_literals;
using agent_core::orchestrator::Orchestrator;
using agent_core::orchestrator::SharedOrchestrator;
using hidpp::v20::ErrorCode;
using ipc::AgentRequest;
using ipc::AgentResponse;
using Route = core::hid::route::DeviceRoute;

// An upper bound for steps that are expected to succeed. Tests about timeouts set shorter limits
// of their own.
constexpr auto kWait = 20s;
constexpr std::uint8_t kMouse = 1;
constexpr std::uint8_t kKeyboard = 2;

// The devices as they will be emulated. A test edits them before it builds `Devices`, because the
// constructor moves them into the emulator and runs the inventory at once.
struct Specs {
  emu::DeviceSpec mouse = emu::presets::mouse();
  emu::DeviceSpec keyboard = emu::presets::keyboard();
  emu::DeviceSpec wired = emu::presets::wired_mouse();
};

// A missing field reads as an empty string, so a comparison with an expected value fails instead
// of dereferencing null.
std::string field(const log::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v ? log::to_text(*v) : std::string();
}

// Requests a device got for one function of one feature.
// Root has no table entry: its index is 0.
emu::RequestMatch match(const emu::HidppDevice& d, std::uint16_t feature, std::optional<std::uint8_t> function) {
  if (feature != emu::feature::kRoot) return d.match(feature, function);
  emu::RequestMatch m;
  m.device_index = d.index();
  m.byte2 = 0;
  m.function = function;
  return m;
}

// Counts from the device's own record of requests. `Devices` clears that record after its
// inventory pass, so the number covers what the test itself caused.
std::size_t requests_to(const emu::HidppDevice& d, std::uint16_t feature, std::optional<std::uint8_t> function) {
  const auto m = match(d, feature, function);
  std::size_t n = 0;
  for (const auto& r : d.requests()) n += m.matches(r) ? 1 : 0;
  return n;
}

// With the default count of -1 the fault outlasts repeated requests, which the test with an
// unopenable device relies on across its methods. A count of 1 spoils one request and lets the
// retry through.
emu::Fault fault(const emu::HidppDevice& d, emu::Fault::Kind kind, std::uint16_t feature, std::uint8_t function,
                 std::uint8_t code = 0, int count = -1) {
  emu::Fault f;
  f.kind = kind;
  f.match = match(d, feature, function);
  f.code = code;
  f.count = count;
  return f;
}

// The `DeviceError` a device method answered, if any.
std::optional<device::DeviceError> error_of(const AgentResponse& r) {
  // Responses differ in type, and some carry no result or another error type. The two compile-time
  // checks are nested because the inner one names `v.result.error()`, which would not compile
  // where the outer one fails. An empty answer therefore means either success or a response that
  // has no `DeviceError` to give.
  return std::visit(
      [](const auto& v) -> std::optional<device::DeviceError> {
        if constexpr (requires { v.result.error(); }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v.result.error())>, device::DeviceError>) {
            if (!v.result) return v.result.error();
          }
        }
        return std::nullopt;
      },
      r.value);
}

// The first limit bounds a request to the device, the second is the pause before SmartShift tries
// again. Tests shorten them to keep timeouts and retries quick.
DeviceTimings limits(std::chrono::milliseconds request, std::chrono::milliseconds retry = 50ms) {
  DeviceTimings t;
  t.request_limit = request;
  t.smartshift_retry = retry;
  return t;
}

// A whole agent server over emulated devices. Construction pairs the devices, discovers them,
// builds the orchestrator from what was found, and starts the server on a socket in a temporary
// home. Tests then talk to it through the client and look at the devices, the log and the shared
// handles from outside.
class Devices {
 public:
  explicit Devices(Specs specs = {}, DeviceTimings timings = limits(3000ms)) {
    auto receiver = emu::Receiver::bolt();
    mouse = receiver->pair(kMouse, std::move(specs.mouse));
    keyboard = receiver->pair(kKeyboard, std::move(specs.keyboard));
    wired = emu::HidppDevice::direct(std::move(specs.wired));
    bench.serve(receiver);
    bench.serve(wired);
    state.transport = bench.transport();
    // Discovery runs on the local context, before the server exists. It fills the channel cache in
    // `state`, which the orchestrator is given below.
    auto found = kit::run_awaitable(io, device::inventory::build_inventory(state, parts), 60s);
    EXPECT_TRUE(found);
    for (const auto& r : found.value()) {
      // The wired mouse is in the inventory too, so the receiver is picked by its product id. Its
      // uid is part of the routes that `bolt` builds.
      if (r.product_id == 0xC548 && r.uid) uid = *r.uid;
    }
    // With an empty uid the Bolt routes would name no receiver, and tests that expect
    // `DeviceNotFound` could pass for that reason alone.
    EXPECT_FALSE(uid.empty());
    auto o = Orchestrator::create(Orchestrator::Inputs{core::config::Config{}, state.transport, bench.gate(), nullptr,
                                                       snapshot, state.channel_cache});
    // The handles are taken from the orchestrator before the next line moves it away. The server
    // gets the same shared object, so a test that holds receiver access or watches Fn-lock
    // generations acts on the server's own state.
    handles = std::make_shared<DeviceHandles>(DeviceHandles::from(o.shared(), timings));
    orchestrator.emplace(std::move(o));
    AgentServer server{*orchestrator, snapshot};
    server.devices = handles;
    runtime->spawn(listen_at(server, path));
    // The socket is there once this is logged. Without the wait the first client could try to
    // connect too early.
    EXPECT_TRUE(capture.wait_for("IPC server listening", kTarget, 1, kWait));
    // Discovery has already talked to the devices. Dropping those requests lets tests compare
    // counts with exact numbers, zero included.
    for (auto* d : {mouse.get(), keyboard.get(), wired.get()}) d->clear_requests();
  }
  // Stopped in the body, while the members still exist. `path` is declared after `runtime` and
  // would otherwise be destroyed before it.
  ~Devices() { runtime->shutdown(); }

  Route bolt(std::uint8_t slot) const { return Route{Route::Bolt{uid, slot}}; }
  static Route direct() { return Route{Route::Direct{0x046D, 0xC08B}}; }

  // Opens a new connection for this one request and blocks the calling thread until the answer or
  // the deadline. The outer error is the client's, such as a missed deadline; an error from the
  // device travels inside the response, which is why tests check `answer` first and `error_of`
  // second. The lambda captures nothing and takes its values as parameters, so they live in the
  // coroutine's own frame.
  std::expected<AgentResponse, ipc::client::ClientError> call(AgentRequest request,
                                                              std::chrono::steady_clock::duration deadline = kWait) {
    return runtime->block_on(
        [](fs::path p, AgentRequest r, std::chrono::steady_clock::duration d)
            -> asio::awaitable<std::expected<AgentResponse, ipc::client::ClientError>> {
          auto client = co_await ipc::client::Client::connect(p);
          if (!client) co_return std::unexpected(client.error());
          co_return co_await client->call(std::move(r), d);
        }(path, std::move(request), deadline));
  }
  // The same, answered on another thread while the test goes on.
  std::future<std::expected<AgentResponse, ipc::client::ClientError>> call_async(AgentRequest request) {
    // The async policy starts the call at once. A deferred one would run only inside `get`, and
    // tests that wait for the request to reach the server would wait in vain.
    return std::async(std::launch::async, [this, r = std::move(request)]() mutable { return call(std::move(r)); });
  }

  // Stands in for pairing: requests that need a receiver wait until the returned object is
  // destroyed. Tests release it by moving it into a scope that ends at once.
  device::receiver_access::ExclusiveReceiverAccess hold_receivers() {
    return kit::run_awaitable(io, handles->pointer_side.receiver_access.exclusive(0), kWait);
  }

  // Declared first because `path` is computed from its runtime directory. Members are built in
  // this order.
  kit::HomeEnv home;
  log::ScopedCapture capture{log::Filter::parse("debug").value()};
  hid::testing::Bench bench;
  std::shared_ptr<emu::HidppDevice> mouse, keyboard, wired;
  asio::io_context io;
  device::inventory::InventoryState state;
  device::inventory::InventoryParts parts = device::inventory::default_parts();
  std::string uid;
  agent_core::observable::Observable snapshot = agent_core::observable::Observable::create();
  std::optional<SharedOrchestrator> orchestrator;
  std::shared_ptr<DeviceHandles> handles;
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::start(2).value();
  fs::path path = fs::path(home.runtime_dir()) / "quillfen" / "agent.sock";
};

// One framed method, addressed to a route.
struct Method {
  // The name labels failures, and the operation is the one a timeout of this method has to report.
  std::string name;
  std::function<AgentRequest(const Route&)> request;
  device::DeviceOperation operation;
};

// The methods that share the common steps before device access, so one loop can check suspension,
// missing routes and timeouts for them alike. Lighting is not in the list, since a worker carries
// it out. The operation need not match the method's name: `read_dpi` reports
// `ReadDpiCapabilities`.
std::vector<Method> framed_methods() {
  using Op = device::DeviceOperation;
  auto status = ss::SmartShiftStatus{ss::SmartShiftMode::Free, ss::AutoDisengage::permanent(), std::nullopt};
  return {
      {"set_dpi", [](const Route& r) { return AgentRequest{AgentRequest::SetDpi{r, 800}}; }, Op::WriteDpi},
      {"read_dpi", [](const Route& r) { return AgentRequest{AgentRequest::ReadDpi{{r}}}; }, Op::ReadDpiCapabilities},
      {"set_smartshift", [status](const Route& r) { return AgentRequest{AgentRequest::SetSmartshift{r, status}}; },
       Op::WriteSmartShift},
      {"read_smartshift", [](const Route& r) { return AgentRequest{AgentRequest::ReadSmartshift{{r}}}; },
       Op::ReadSmartShift},
      {"read_wheel", [](const Route& r) { return AgentRequest{AgentRequest::ReadWheel{{r}}}; }, Op::ReadWheelMode},
      {"read_backlight", [](const Route& r) { return AgentRequest{AgentRequest::ReadBacklight{{r}}}; },
       Op::ReadBacklight},
      {"read_fn_lock", [](const Route& r) { return AgentRequest{AgentRequest::ReadFnLock{{r}}}; }, Op::ReadFnLock},
      {"set_fn_lock", [](const Route& r) { return AgentRequest{AgentRequest::SetFnLock{r, true}}; }, Op::WriteFnLock},
  };
}

std::size_t all_requests(const Devices& f) {
  return f.mouse->requests().size() + f.keyboard->requests().size() + f.wired->requests().size();
}

TEST(DeviceFrame, RefusesWhileSuspendedAndForRoutesNoChannelServes) {
  Devices f;
  for (const auto& m : framed_methods()) {
    SCOPED_TRACE(m.name);
    // Both kinds of route are tried, since a receiver slot and a wired node are found in different
    // ways. A suspended gate answers with the same error as an absent device.
    f.bench.suspend(true);
    for (const auto& route : {f.bolt(kMouse), Devices::direct()}) {
      auto answer = f.call(m.request(route));
      ASSERT_TRUE(answer);
      EXPECT_EQ(error_of(*answer), device::DeviceError(device::DeviceError::DeviceNotFound{}));
    }
    f.bench.suspend(false);
    // The gate is open again here, so the refusal comes from slot 5, where nothing was paired.
    auto unserved = f.call(m.request(f.bolt(5)));
    ASSERT_TRUE(unserved);
    EXPECT_EQ(error_of(*unserved), device::DeviceError(device::DeviceError::DeviceNotFound{}));
  }
  // Eight methods with three calls each were refused without one request reaching a device.
  EXPECT_EQ(all_requests(f), 0u);
  // The prompt takes no frame: it answers while suspended too.
  f.bench.suspend(true);
  auto prompt = f.call(AgentRequest{AgentRequest::RequestAccessibilityPrompt{}});
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(std::holds_alternative<AgentResponse::RequestAccessibilityPrompt>(prompt->value));
}

TEST(DeviceFrame, AnUnopenableDeviceIsUnreachableAtItsIndex) {
  Devices f;
  for (auto* d : {f.mouse.get(), f.wired.get()}) {
    // As a HID++ 1.0 device answers the 2.0 probe.
    d->add_fault(fault(*d, emu::Fault::Kind::ErrorV10, emu::feature::kRoot, 1, emu::err10::kInvalidSubId));
  }
  for (const auto& m : framed_methods()) {
    SCOPED_TRACE(m.name);
    // The error carries the device index: the slot behind a receiver, and 0xFF for a device
    // addressed directly.
    for (const auto& [route, index] : {std::pair{f.bolt(kMouse), kMouse}, std::pair{Devices::direct(), std::uint8_t{0xFF}}}) {
      auto answer = f.call(m.request(route));
      ASSERT_TRUE(answer);
      EXPECT_EQ(error_of(*answer), device::DeviceError(device::DeviceError::DeviceUnreachable{index}));
    }
  }
}

TEST(DeviceFrame, ASilentDeviceTimesOutNamingTheMethodsOperation) {
  // The short limit counts once per method: eight timeouts take about 3.2 seconds, where the
  // default of 3000 ms would take 24.
  Devices f({}, limits(400ms));
  f.mouse->sleep();
  for (const auto& m : framed_methods()) {
    SCOPED_TRACE(m.name);
    auto answer = f.call(m.request(f.bolt(kMouse)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_of(*answer), device::DeviceError(device::DeviceError::RequestTimedOut{m.operation}));
  }
}

// The limit starts once access is granted: a request held behind pairing
// for longer than its limit still gets its answer. The clock is a second
// request with the same limit started after it: the lighting worker waits
// for access too, and its method times out while pairing still holds on.
TEST(DeviceFrame, TheLimitStartsAfterExclusiveAccessEnds) {
  Devices f({}, limits(400ms));
  auto pairing = f.hold_receivers();
  auto held = f.call_async(AgentRequest{AgentRequest::ReadDpi{{f.bolt(kMouse)}}});
  // The held request must have reached the server before the second one starts. Otherwise the
  // second could time out first and prove nothing about the time the first has waited.
  ASSERT_TRUE(f.capture.wait_for("ReceiveRequest", kRpcTarget, 1, kWait));
  // This call blocks until the lighting request has used up its 400 ms, so the read has by then
  // waited at least as long.
  auto clock = f.call(AgentRequest{AgentRequest::SetLighting{f.bolt(kKeyboard), core::config::Lighting{}}});
  ASSERT_TRUE(clock);
  EXPECT_EQ(error_of(*clock),
            device::DeviceError(device::DeviceError::RequestTimedOut{device::DeviceOperation::Lighting}));
  // Nothing has reached a device yet, so the read was still waiting for access and was not being
  // served slowly.
  EXPECT_EQ(all_requests(f), 0u);
  { auto released = std::move(pairing); }
  auto answer = held.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_of(*answer), std::nullopt);
}

// The calls overlap on one device but ask for different features, so each needs its own reply for
// both to succeed.
TEST(DeviceFrame, TwoRequestsToOneDeviceBothComplete) {
  Devices f;
  auto a = f.call_async(AgentRequest{AgentRequest::ReadDpi{{f.bolt(kMouse)}}});
  auto b = f.call_async(AgentRequest{AgentRequest::ReadSmartshift{{f.bolt(kMouse)}}});
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(error_of(*ra), std::nullopt);
  EXPECT_EQ(error_of(*rb), std::nullopt);
}


using device::DeviceError;
using Op = device::DeviceOperation;

// A long report of 20 bytes whose parameters start at byte 4. The page number is echoed in the
// third one, and the first list entry follows with its high byte first: 0x01 0x90 is 400.
emu::Report page_reply(std::uint8_t page) {
  emu::Report r(20, 0);
  r[0] = 0x11;
  r[6] = page;
  r[7] = 0x01;  // 400, then nothing
  r[8] = 0x90;
  return r;
}

// Covers both DPI features. The mouse behind the receiver has the adjustable one, whose list is
// function 1; the wired mouse has the extended one, whose list is function 2.
TEST(ReadDpi, AnswersTheListOrTheError) {
  struct Case {
    std::string name;
    std::function<void(Specs&)> spec;
    std::function<void(Devices&)> fault;
    bool wired;
    std::expected<device::write::DpiReading, DeviceError> answer;
    // How often the list was asked for. It shows where a read stops: 0 when there is no sensor to
    // ask about, 16 when a list without an end reaches the page bound.
    std::size_t list_requests;
  };
  const auto none = [](Devices&) {};
  const auto as_is = [](Specs&) {};
  // An entry such as 0xE0C8 is a step and not a DPI: the top three bits mark it and the rest is
  // the distance, 0xC8 or 200. So 400, step 200, 1600 expands to 400, 600, 800 and so on up to
  // 1600. In 400, step 200, 1000, 3200 the step ends at 1000 and 3200 stands alone.
  std::vector<Case> cases{
      {"adjustable range", [](Specs& s) { s.mouse.dpi_list = {400, 0xE0C8, 1600}; s.mouse.dpi = 800; }, none, false,
       device::write::DpiReading{800, {400, 600, 800, 1000, 1200, 1400, 1600}}, 1},
      {"extended list ends on page 0", [](Specs& s) { s.wired.dpi_list = {400, 0xE0C8, 1000, 3200}; }, none, true,
       device::write::DpiReading{1600, {400, 600, 800, 1000, 3200}}, 1},
      // Undecodable lists count as no DPI support (the 16-page case too).
      {"no terminator in 16 pages", [](Specs& s) { s.wired.dpi_list_terminated = false; }, none, true,
       std::unexpected(DeviceError(DeviceError::FeatureUnsupported{0x2202})), 16},
      {"wrong page echo", as_is,
       [](Devices& f) {
         auto x = fault(*f.wired, emu::Fault::Kind::Replace, emu::feature::kExtendedDpi, 2);
         x.reply = page_reply(5);
         f.wired->add_fault(x);
       },
       true, std::unexpected(DeviceError(DeviceError::FeatureUnsupported{0x2202})), 1},
      {"no sensors", [](Specs& s) { s.mouse.sensor_count = 0; }, none, false,
       std::unexpected(DeviceError(DeviceError::FeatureUnsupported{0x2201})), 0},
      {"list refused as unsupported", as_is,
       [](Devices& f) {
         f.mouse->add_fault(fault(*f.mouse, emu::Fault::Kind::ErrorV20, emu::feature::kAdjustableDpi, 1,
                                  emu::err20::kInvalidFunctionId));
       },
       false, std::unexpected(DeviceError(DeviceError::FeatureUnsupported{0x2201})), 1},
      {"list busy", as_is,
       [](Devices& f) {
         f.mouse->add_fault(
             fault(*f.mouse, emu::Fault::Kind::ErrorV20, emu::feature::kAdjustableDpi, 1, emu::err20::kBusy));
       },
       false,
       std::unexpected(DeviceError(DeviceError::HidppFeature{Op::ReadDpiCapabilities, 0x2201, ErrorCode::Busy})), 1},
      {"empty after normalising", [](Specs& s) { s.mouse.dpi_list = {}; }, none, false,
       std::unexpected(DeviceError(DeviceError::FeatureUnsupported{0x2201})), 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Specs specs;
    c.spec(specs);
    Devices f(specs);
    // The fault is added after construction, so it hits the request under test and not the
    // inventory pass. Changes to the spec have to come before it.
    c.fault(f);
    auto answer = f.call(AgentRequest{AgentRequest::ReadDpi{{c.wired ? Devices::direct() : f.bolt(kMouse)}}});
    ASSERT_TRUE(answer);
    const auto* read = std::get_if<AgentResponse::ReadDpi>(&answer->value);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->result, c.answer) << (read->result ? "" : read->result.error().debug());
    const auto& d = c.wired ? *f.wired : *f.mouse;
    EXPECT_EQ(requests_to(d, c.wired ? emu::feature::kExtendedDpi : emu::feature::kAdjustableDpi, c.wired ? 2 : 1),
              c.list_requests);
  }
  // A device without either DPI feature.
  Devices f;
  auto answer = f.call(AgentRequest{AgentRequest::ReadDpi{{f.bolt(kKeyboard)}}});
  ASSERT_TRUE(answer);
  // With neither feature present the error names the adjustable one, 0x2201.
  EXPECT_EQ(error_of(*answer), DeviceError(DeviceError::FeatureUnsupported{0x2201}));
}

TEST(SetDpi, WritesReadsBackAndLogs) {
  struct Case {
    std::string name;
    std::function<void(Specs&)> spec;
    bool wired;
    std::uint16_t dpi;
    // The device's value, the answer and the log are separate outcomes. A clamped write answers
    // success, yet is logged as a difference.
    std::optional<DeviceError> error;
    // Empty when the case has no log event to look for.
    std::string event;
    std::uint16_t stored;
    std::uint16_t stored_y;
  };
  const std::string verified = "wrote DPI (verified)";
  const std::string differs =
      "DPI write accepted but device reports a different value — likely out of the device's supported range";
  // In the clamped case 5000 is asked for, the list ends at 1600, and the device keeps 1600. In
  // the refused case it stays at 1000. The two extended cases differ in the Y axis: without one it
  // stays 0, with one it is set to the same 800 as X.
  std::vector<Case> cases{
      {"adjustable", [](Specs&) {}, false, 800, std::nullopt, verified, 800, 0},
      {"clamped by the device", [](Specs& s) { s.mouse.dpi_list = {400, 800, 1600}; }, false, 5000, std::nullopt,
       differs, 1600, 0},
      {"refused", [](Specs& s) { s.mouse.dpi_list = {400, 800}; s.mouse.dpi_write = emu::DpiWrite::Reject; }, false,
       1000, DeviceError(DeviceError::HidppFeature{Op::WriteDpi, 0x2201, ErrorCode::InvalidArgument}), "", 1000, 0},
      {"extended without Y", [](Specs& s) { s.wired.dpi_level = 2; }, true, 800, std::nullopt, verified, 800, 0},
      {"extended with Y", [](Specs& s) { s.wired.dpi_y = 1600; s.wired.dpi_level = 2; }, true, 800, std::nullopt,
       verified, 800, 800},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Specs specs;
    c.spec(specs);
    Devices f(specs);
    auto answer = f.call(AgentRequest{AgentRequest::SetDpi{c.wired ? Devices::direct() : f.bolt(kMouse), c.dpi}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_of(*answer), c.error);
    const auto& d = c.wired ? *f.wired : *f.mouse;
    EXPECT_EQ(d.dpi(), c.stored);
    if (c.wired) {
      EXPECT_EQ(d.dpi_y(), c.stored_y);
      // The level was 2 before the write and must come through unchanged. A write that filled in a
      // fixed level would show here.
      EXPECT_EQ(d.spec().dpi_level, 2);
    }
    // The frame opens nothing itself: one Root probe.
    EXPECT_EQ(requests_to(d, emu::feature::kRoot, 1), 1u);
    if (!c.event.empty()) {
      const auto events = f.capture.find(c.event, "quillfen_device::write::dpi");
      ASSERT_EQ(events.size(), 1u);
      // The wired mouse is logged under 255, the decimal form of the direct index 0xFF.
      EXPECT_EQ(field(events[0], "index"), c.wired ? "255" : "1");
    }
  }
}

// Builds a status with a set threshold. A threshold outside the permitted range throws from
// `value()`, and without a torque that field stays unset.
ss::SmartShiftStatus shift(ss::SmartShiftMode mode, std::uint8_t threshold, std::optional<std::uint8_t> torque) {
  ss::SmartShiftStatus s;
  s.mode = mode;
  s.auto_disengage = ss::AutoDisengage::threshold(ss::SmartShiftThreshold::try_new(threshold).value());
  if (torque) s.tunable_torque = ss::TunableTorque::from_u8(*torque);
  return s;
}

TEST(SmartShift, SetComparesWritesAndRetriesOnce) {
  struct Case {
    std::string name;
    ss::SmartShiftStatus wanted;
    // `kinds` and `codes` run in parallel: entry i of both describes one fault.
    std::vector<emu::Fault::Kind> kinds;
    std::vector<std::uint8_t> codes;
    std::optional<DeviceError> error;
    // Counts write requests that reached the mouse, refused ones included. `mode_after` holds the
    // raw mode, 1 for free and 2 for ratchet.
    std::size_t writes;
    std::uint8_t mode_after;
  };
  // The mouse starts in ratchet mode with threshold 30 and torque 50. The unset torque here still
  // counts as a match, so no write is sent.
  const auto ratchet = shift(ss::SmartShiftMode::Ratchet, 30, std::nullopt);
  const auto free = shift(ss::SmartShiftMode::Free, 30, 50);
  // Busy is worth one more try, which gives two writes and the new mode. Out of range would fail
  // again in the same way, so it ends after one write and the mouse stays in mode 2.
  std::vector<Case> cases{
      {"already matches", ratchet, {}, {}, std::nullopt, 0, 2},
      {"writes", free, {}, {}, std::nullopt, 1, 1},
      {"busy once, then written", free, {emu::Fault::Kind::RefuseV20}, {emu::err20::kBusy}, std::nullopt, 2, 1},
      {"out of range is final", free, {emu::Fault::Kind::RefuseV20}, {emu::err20::kOutOfRange},
       DeviceError(DeviceError::HidppFeature{Op::WriteSmartShift, 0x2111, ErrorCode::OutOfRange}), 1, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Devices f({}, limits(3000ms, 10ms));
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      // The final 1 uses each fault up after one request. A lasting one would refuse the retry as
      // well.
      f.mouse->add_fault(fault(*f.mouse, c.kinds[i], emu::feature::kSmartShiftEnhanced, 2, c.codes[i], 1));
    }
    auto answer = f.call(AgentRequest{AgentRequest::SetSmartshift{f.bolt(kMouse), c.wanted}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_of(*answer), c.error);
    EXPECT_EQ(requests_to(*f.mouse, emu::feature::kSmartShiftEnhanced, 2), c.writes);
    EXPECT_EQ(f.mouse->smartshift().mode, c.mode_after);
  }
  // A failed status read does not stop the write.
  Devices f;
  // Function 1 reads the status. When it fails there is nothing to compare with, and the new
  // status is written regardless.
  f.mouse->add_fault(fault(*f.mouse, emu::Fault::Kind::ErrorV20, emu::feature::kSmartShiftEnhanced, 1, emu::err20::kHwError));
  auto answer = f.call(AgentRequest{AgentRequest::SetSmartshift{f.bolt(kMouse), free}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_of(*answer), std::nullopt);
  EXPECT_EQ(f.mouse->smartshift().mode, 1);
  EXPECT_EQ(f.capture.count("wrote SmartShift config", "quillfen_device::write::smartshift"), 1u);
}

TEST(SmartShift, ReadAnswersTheStatusOrTheError) {
  Devices f;
  auto read = f.call(AgentRequest{AgentRequest::ReadSmartshift{{f.bolt(kMouse)}}});
  ASSERT_TRUE(read);
  const auto* r = std::get_if<AgentResponse::ReadSmartshift>(&read->value);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, shift(ss::SmartShiftMode::Ratchet, 30, 50));
  auto none = f.call(AgentRequest{AgentRequest::ReadSmartshift{{f.bolt(kKeyboard)}}});
  ASSERT_TRUE(none);
  // With no SmartShift feature at all the error names 0x2110, while errors from the mouse's
  // enhanced feature carry 0x2111.
  EXPECT_EQ(error_of(*none), DeviceError(DeviceError::FeatureUnsupported{0x2110}));
}

TEST(WheelAndBacklight, ReadsDecodeTheRepliesOrFail) {
  using device::write::BacklightState;
  using device::write::ScrollWheelMode;
  using device::write::WheelTarget;
  using core::hid::wheel::WheelResolution;
  Specs specs;
  // Both values have bit 1 set, which selects high resolution. The mouse also has bits 0 and 2,
  // giving the diverted target and the true flag; the wired mouse has neither.
  specs.mouse.wheel_mode = 0x07;
  specs.wired.wheel_mode = 0x02;
  Devices f(specs);
  struct WheelCase {
    Route route;
    std::expected<ScrollWheelMode, DeviceError> answer;
  };
  for (const auto& c : {
           WheelCase{f.bolt(kMouse), ScrollWheelMode{WheelResolution::High, true, WheelTarget::Diverted}},
           WheelCase{Devices::direct(), ScrollWheelMode{WheelResolution::High, false, WheelTarget::Native}},
           WheelCase{f.bolt(kKeyboard), std::unexpected(DeviceError(DeviceError::FeatureUnsupported{0x2121}))},
       }) {
    auto answer = f.call(AgentRequest{AgentRequest::ReadWheel{{c.route}}});
    ASSERT_TRUE(answer);
    // `std::get` throws if the response is of another kind, so a mismatched answer fails the test
    // here.
    EXPECT_EQ(std::get<AgentResponse::ReadWheel>(answer->value).result, c.answer);
  }
  // Backlight: config p0 bit 0 and p1 bits 3-4; state count, level, status.
  auto light = f.call(AgentRequest{AgentRequest::ReadBacklight{{f.bolt(kKeyboard)}}});
  ASSERT_TRUE(light);
  EXPECT_EQ(std::get<AgentResponse::ReadBacklight>(light->value).result, (BacklightState{true, 1, 3, 0, 1}));
  auto none = f.call(AgentRequest{AgentRequest::ReadBacklight{{f.bolt(kMouse)}}});
  ASSERT_TRUE(none);
  EXPECT_EQ(error_of(*none), DeviceError(DeviceError::FeatureUnsupported{0x1982}));

  Specs bad;
  bad.keyboard.backlight_state = {0x01, 0x00, 0x06, 0x02, 0x05, 0x00, 0x01, 0x2C};
  Devices g(bad);
  auto six = g.call(AgentRequest{AgentRequest::ReadBacklight{{g.bolt(kKeyboard)}}});
  ASSERT_TRUE(six);
  // The keyboard has the feature but its reply cannot be decoded. That is a different error from
  // `FeatureUnsupported`, which the mouse gave above.
  EXPECT_EQ(error_of(*six), DeviceError(DeviceError::UnsupportedResponse{Op::ReadBacklight, 0x1982}));
}

// Returns the first two parameters, bytes 4 and 5, of the newest matching request. Each match
// overwrites the one before, and the result is empty when nothing matched.
std::vector<std::uint8_t> params_of_last(const emu::HidppDevice& d, std::uint16_t feature, std::uint8_t function) {
  const auto m = d.match(feature, function);
  std::vector<std::uint8_t> out;
  for (const auto& r : d.requests()) {
    if (m.matches(r)) out.assign(r.begin() + 4, r.begin() + 6);
  }
  return out;
}

// Waits, without polling, until `condition` over the Fn-lock generations holds.
bool generations_until(const Devices& f, const std::function<bool()>& condition) {
  return f.handles->fn_lock_generations.wait_until(condition, std::chrono::steady_clock::now() + kWait);
}

TEST(FnLock, ReadAndWriteThroughTheKeyboard) {
  using device::write::FnLockState;
  Specs specs;
  // The write has to name the host it applies to, so a host other than 0 shows whether the current
  // one is used.
  specs.keyboard.current_host = 1;
  specs.keyboard.fn_default_inversion = 1;
  Devices f(specs);
  auto read = f.call(AgentRequest{AgentRequest::ReadFnLock{{f.bolt(kKeyboard)}}});
  ASSERT_TRUE(read);
  // The first field is the current state and the second the keyboard's default. A default
  // inversion of 1 means off, hence false.
  EXPECT_EQ(std::get<AgentResponse::ReadFnLock>(read->value).result, (FnLockState{true, false}));

  auto set = f.call(AgentRequest{AgentRequest::SetFnLock{f.bolt(kKeyboard), false}});
  ASSERT_TRUE(set);
  EXPECT_EQ(std::get<AgentResponse::SetFnLock>(set->value).result, (FnLockState{false, false}));
  EXPECT_FALSE(f.keyboard->fn_lock());
  // The host comes first and the inversion second. Inversion is the opposite of Fn-lock, so
  // switching the lock off sends 1.
  EXPECT_EQ(params_of_last(*f.keyboard, emu::feature::kFnInversionMultiHost, 1), (std::vector<std::uint8_t>{1, 1}));
  const auto written = f.capture.find("fn-lock written", "quillfen_device::write::fn_lock");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(field(written[0], "index"), "2");
  EXPECT_EQ(field(written[0], "on"), "false");

  // An echo that disagrees with the request.
  auto x = fault(*f.keyboard, emu::Fault::Kind::Replace, emu::feature::kFnInversionMultiHost, 1);
  x.reply = emu::Report(20, 0);
  x.reply[0] = 0x11;
  x.reply[4] = 1;
  x.reply[5] = 1;  // inversion 1: Fn-lock off
  f.keyboard->add_fault(x);
  auto refused = f.call(AgentRequest{AgentRequest::SetFnLock{f.bolt(kKeyboard), true}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(*refused), DeviceError(DeviceError::UnsupportedResponse{Op::WriteFnLock, 0x40A3}));
  // Still the one event of the first write: a write whose echo disagrees is not logged as written.
  EXPECT_EQ(f.capture.count("fn-lock written", "quillfen_device::write::fn_lock"), 1u);

  auto none = f.call(AgentRequest{AgentRequest::ReadFnLock{{f.bolt(kMouse)}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(error_of(*none) && error_of(*none)->is<DeviceError::FeatureUnsupported>());
}

// The older of two requests waiting behind pairing answers the keyboard's
// state; only the newer one writes.
TEST(FnLock, TheNewerOfTwoWaitingRequestsWrites) {
  Specs specs;
  specs.keyboard.fn_inversion = 1;  // off: the newer request's value
  Devices f(specs);
  const auto route = f.bolt(kKeyboard);
  auto pairing = f.hold_receivers();
  auto first = f.call_async(AgentRequest{AgentRequest::SetFnLock{route, true}});
  // The generation shows that the first request has claimed its place. Sending the second before
  // that would leave open which of them is the newer.
  ASSERT_TRUE(generations_until(f, [&] { return f.handles->fn_lock_generations.drawn(route) == 1; }));
  auto second = f.call_async(AgentRequest{AgentRequest::SetFnLock{route, false}});
  ASSERT_TRUE(generations_until(f, [&] { return f.handles->fn_lock_generations.drawn(route) == 2; }));
  { auto released = std::move(pairing); }
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<AgentResponse::SetFnLock>(b->value).result, (device::write::FnLockState{false, true}));
  // Whichever got the turn first, the older one saw the newer value.
  EXPECT_EQ(std::get<AgentResponse::SetFnLock>(a->value).result, (device::write::FnLockState{false, true}));
  // One write for two requests: the superseded one answers with the state and sends no write of
  // its own.
  EXPECT_EQ(requests_to(*f.keyboard, emu::feature::kFnInversionMultiHost, 1), 1u);
  EXPECT_FALSE(f.keyboard->fn_lock());
}

// A request stopped before its turn writes nothing and leaves the older
// background write in force; one refused while suspended still supersedes.
TEST(FnLock, OnlyAClaimNotWithdrawnSupersedes) {
  for (const bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "refused while suspended" : "stopped at its deadline");
    Devices f;
    const auto route = f.bolt(kKeyboard);
    auto pairing = f.hold_receivers();
    // Queued behind pairing, this older write wants the lock off. Whether it still happens after
    // the release shows if the client's request superseded it.
    agent_core::hardware::fn_lock_background_write(f.handles->fn_lock_side, f.handles->fn_lock_generations, route,
                                                   false);
    if (suspended) f.bench.suspend(true);
    // The client gives up after 300 ms while pairing still holds the receiver, so the request ends
    // before its turn. The suspended case is refused by the server and needs no short deadline.
    auto answer = f.call(AgentRequest{AgentRequest::SetFnLock{route, true}}, suspended ? kWait : 300ms);
    if (suspended) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(error_of(*answer), DeviceError(DeviceError::DeviceNotFound{}));
      // Opened again before pairing ends. The background write must be dropped because it was
      // superseded, not because I/O is suspended.
      f.bench.suspend(false);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ipc::client::ClientError::Kind::Deadline);
    }
    // The server settles the request in its own time after the client has its answer. Releasing
    // earlier would let the background write run while the claim is still open.
    ASSERT_TRUE(generations_until(f, [&] { return f.handles->fn_lock_generations.open_claims(route) == 0; }));
    { auto released = std::move(pairing); }
    const auto outcome = suspended ? "Fn-lock write superseded by a newer one" : "Fn-lock written";
    ASSERT_TRUE(f.capture.wait_for(outcome, {}, 1, kWait));
    // The lock starts on. In the suspended case neither write happens and it stays on; in the
    // other the background write switches it off.
    EXPECT_EQ(f.keyboard->fn_lock(), suspended);
  }
}

// Routes a client makes up leave no slot behind.
TEST(FnLock, ArbitraryRoutesDoNotGrowTheRegistry) {
  Devices f;
  const auto before = f.handles->fn_lock_generations.size();
  // Six slots on a receiver that does not exist. A registry that kept an entry per route would
  // have grown by six.
  for (std::uint8_t slot = 3; slot < 9; ++slot) {
    auto answer = f.call(AgentRequest{AgentRequest::SetFnLock{Route{Route::Bolt{"made-up", slot}}, true}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_of(*answer), DeviceError(DeviceError::DeviceNotFound{}));
  }
  EXPECT_EQ(f.handles->fn_lock_generations.size(), before);
}

TEST(SetLighting, AnswersTheWorkersResult) {
  Specs specs;
  // The colour feature is added to the preset so that the lighting worker has zones to write.
  specs.keyboard.features.push_back({emu::feature::kColorLedEffects, 0});
  Devices f(specs);
  core::config::Lighting lighting;
  lighting.enabled = true;
  lighting.color = core::color::RgbColor{200, 100, 50};
  lighting.brightness = 50;
  auto answer = f.call(AgentRequest{AgentRequest::SetLighting{f.bolt(kKeyboard), lighting}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_of(*answer), std::nullopt);
  // Stops the test here if no zone was coloured, because the next line dereferences the first
  // entry.
  ASSERT_FALSE(f.keyboard->zone_colours().empty());
  // Brightness 50 halves each channel: 200, 100, 50 become 100, 50, 25.
  EXPECT_EQ(f.keyboard->zone_colours().begin()->second, (emu::Rgb{100, 50, 25}));
}

}  // namespace
}  // namespace quillfen::agent::server
