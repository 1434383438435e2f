// Restoring what a capture session diverted, over the real channel and the
// channel cache, against an emulated device.
#include <gtest/gtest.h>

#include "device/session/capture_restore.hpp"
#include "device/session/restore.hpp"
#include "device/session/support.hpp"
#include "device/thumbwheel.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "log/capture.hpp"

namespace quillfen::device::testing {
namespace {

using session::capture_restore::CapturedControl;
using session::capture_restore::PendingRestore;
namespace cr = session::capture_restore;
namespace rc = hidpp::feature::reprog_controls;
// Control writes and the wheel write log their failures under this one message, so the tests tell
// them apart by the event's "control" field.
constexpr std::string_view kFailed = "failed to restore control mapping";

// Arms the device as a session would: reads, keeps, then diverts. 0x0053 was
// remapped to 0x00D1 before the session; 0x00C3 is diverted with raw XY.
struct Armed : ControlsBench {
  // Settings as read before the divert, in divert order. The restore writes them back in this same
  // order, which the byte checks on its writes rely on.
  std::vector<CapturedControl> captured;

  Armed() {
    const auto reprog = handle(kReprog);
    // This has to precede the loop: the remap then becomes part of the state read as "before", so
    // a restore must bring back 0x00D1 rather than zero.
    EXPECT_TRUE(run(rc::set_reporting(reprog, 0x0053, {.remap = 0x00D1})));
    for (auto [cid, raw] : {std::pair<std::uint16_t, bool>{0x00C3, true}, {0x0053, false}}) {
      auto before = run(rc::get_reporting(reprog, cid));
      EXPECT_TRUE(before);
      captured.push_back({cid, *before});
      // The remap just read is sent along with the divert, so diverting 0x0053 does not itself
      // replace 0x00D1.
      EXPECT_TRUE(run(rc::set_reporting(reprog, cid, {.divert = true, .raw_xy = raw, .remap = before->remap})));
    }
    EXPECT_TRUE(run(thumbwheel::set_reporting(handle(kWheel), 0)));
    // Forgets the arming traffic, so that later counts of requests, and checks that there were
    // none, cover the restore alone.
    device->clear_requests();
  }

  // Builds a job from a copy of `captured` and sets `force` afterwards, because `make` leaves it
  // false.
  PendingRestore job(const ChannelPtr& session_channel, bool force) {
    auto j = PendingRestore::make(captured, index(kReprog), index(kWheel), direct_route(), session_channel);
    EXPECT_TRUE(j.has_value());
    j->force = force;
    return *j;
  }

  // Native means the state from before the session, not a blank one: 0x0053 must still carry its
  // remap to 0x00D1.
  void expect_native() const {
    EXPECT_TRUE(device->diverted_controls().empty());
    EXPECT_FALSE(device->reporting(0x00C3)->raw_xy);
    EXPECT_EQ(device->reporting(0x0053)->remap, 0x00D1);
    EXPECT_FALSE(device->thumbwheel_diverted());
  }
};

// The channels are compared by locking them, since weak pointers have no equality of their own.
// `warned` is left out of the comparison.
void expect_same_job(const PendingRestore& got, const PendingRestore& want) {
  EXPECT_EQ(got.captured, want.captured);
  EXPECT_EQ(got.thumbwheel_index, want.thumbwheel_index);
  EXPECT_EQ(got.route, want.route);
  EXPECT_EQ(got.session_channel.lock(), want.session_channel.lock());
  EXPECT_EQ(got.force, want.force);
}

// A job exists when there are controls or a wheel index to put back. The reprogrammable controls'
// index, 6 here, is not enough by itself: with no controls and no wheel, `make` yields nothing.
TEST(CaptureRestore, BuildsAJobOnlyForWhatWasChanged) {
  ControlsBench b;
  EXPECT_FALSE(PendingRestore::make({}, 6, std::nullopt, direct_route(), b.served.channel).has_value());
  const auto wheel_only = PendingRestore::make({}, 6, 7, direct_route(), b.served.channel);
  ASSERT_TRUE(wheel_only);
  EXPECT_FALSE(wheel_only->captured.has_value());
  EXPECT_EQ(wheel_only->thumbwheel_index, 7);
  EXPECT_FALSE(wheel_only->force);
  const auto controls = PendingRestore::make({{0x00C3, {}}}, 6, std::nullopt, direct_route(), b.served.channel);
  ASSERT_TRUE(controls && controls->captured);
  EXPECT_EQ(controls->captured->feature_index, 6);
  EXPECT_EQ(controls->session_channel.lock(), b.served.channel);
}

// The job runs when it is forced, or when the session's channel is no longer the one that serves
// the route. An unforced job whose own channel still serves is handed back without a write.
TEST(CaptureRestore, WritesOnlyWhenTheSessionGaveTheDeviceUp) {
  enum class Session { Serving, Other, Gone };
  struct Case {
    const char* what;
    Session session;
    bool force;
    bool restored;
  };
  const Case cases[] = {
      {"stopped while its channel serves", Session::Serving, true, true},
      {"channel lost but still serving", Session::Serving, false, false},
      {"channel replaced by another", Session::Other, false, true},
      {"channel gone", Session::Gone, false, true},
  };
  for (const auto& c : cases) {
    Armed b;
    ChannelPtr other;
    // The second channel leads to a separate emulated device and is not entered in the cache, so
    // the route still resolves to the bench's own device, where the writes are looked for.
    if (c.session != Session::Serving) other = b.bench.serve(emu::HidppDevice::direct(controls_spec())).channel;
    auto job = b.job(c.session == Session::Serving ? b.served.channel : other, c.force);
    // Dropped after the job is built, so the job was tied to a real channel before that channel
    // went away.
    if (c.session == Session::Gone) other.reset();
    // Copied first, because the job itself is moved into the restore.
    const auto want = job;
    const auto owed = b.run(cr::restore_controls(std::move(job), b.cache));
    // A returned job is still owed; an empty result means that everything was written.
    EXPECT_EQ(owed.has_value(), !c.restored) << c.what;
    if (!c.restored) {
      expect_same_job(*owed, want);
      EXPECT_TRUE(b.device->requests().empty()) << c.what;
      EXPECT_EQ(b.device->diverted_controls(), (std::set<std::uint16_t>{0x00C3, 0x0053})) << c.what;
      continue;
    }
    b.expect_native();
    const auto writes = b.sent(kReprog, 3);
    ASSERT_EQ(writes.size(), 2u) << c.what;
    // The first two bytes are the control id, high byte first, and the fourth and fifth are the
    // remap. So 0x00C3 goes back with none, and 0x0053 below goes back with 0x00D1.
    EXPECT_EQ(std::vector<std::uint8_t>(writes[0].begin(), writes[0].begin() + 6),
              (std::vector<std::uint8_t>{0x00, 0xC3, 0x22, 0x00, 0x00, 0x00}));
    EXPECT_EQ(std::vector<std::uint8_t>(writes[1].begin(), writes[1].begin() + 6),
              (std::vector<std::uint8_t>{0x00, 0x53, 0x22, 0x00, 0xD1, 0x00}));
    EXPECT_EQ(b.sent(kWheel, 2), (std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(16, 0)}));
  }
}

// Even a forced job needs a channel for its route. With the node taken out of the cache there is
// none, so the job comes back unchanged and nothing is sent.
TEST(CaptureRestore, DeviceGoneLeavesTheJobOwedAndUntouched) {
  Armed b;
  b.cache.remove_node(b.served.info.id);
  auto job = b.job(b.served.channel, true);
  const auto want = job;
  const auto owed = b.run(cr::restore_controls(std::move(job), b.cache));
  ASSERT_TRUE(owed);
  expect_same_job(*owed, want);
  EXPECT_TRUE(b.device->requests().empty());
}

// The next `count` requests to one function fail with a device error.
void fail(Armed& b, std::uint16_t feature_id, std::uint8_t function, int count) {
  emu::Fault f;
  f.kind = emu::Fault::Kind::ErrorV20;
  f.match = b.device->match(feature_id, function);
  f.code = emu::err20::kUnsupported;
  f.count = count;
  b.device->add_fault(f);
}

// Gives an empty string when the event has no such field, which then fails the comparison with the
// expected label.
std::string control_label(const log::Event& e) {
  for (const auto& field : e.fields)
    if (field.name == "control") return std::get<std::string>(field.value);
  return {};
}

TEST(CaptureRestore, FailedWritesWarnEachAndTheWheelIsStillRestored) {
  Armed b;
  // Two failures match the two captured controls, so the fault is used up by the first run and the
  // second can succeed.
  fail(b, kReprog, 3, 2);
  log::ScopedCapture logs;
  const auto owed = b.run(cr::restore_controls(b.job(b.served.channel, true), b.cache));
  ASSERT_TRUE(owed);
  EXPECT_TRUE(owed->force);
  const auto warnings = logs.find(kFailed, cr::kTarget);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, log::Level::Warn);
    EXPECT_EQ(control_label(w), "captured control");
  }
  EXPECT_FALSE(b.device->thumbwheel_diverted());
  EXPECT_EQ(b.sent(kReprog, 3).size(), 2u);

  // The next run writes everything again and succeeds.
  EXPECT_FALSE(b.run(cr::restore_controls(*owed, b.cache)).has_value());
  b.expect_native();
  // Still the two from the first run: the successful one added no failure.
  EXPECT_EQ(logs.count(kFailed, cr::kTarget), 2u);
}

// A device that answers nothing costs one reply limit per run, not one per
// control, and its job warns on its first failed run only.
TEST(CaptureRestore, ASilentDeviceIsAskedOnceARunAndWarnedOnceAJob) {
  Armed b;
  b.device->sleep();
  log::ScopedCapture logs;
  auto owed = b.run(cr::restore_controls(b.job(b.served.channel, true), b.cache));
  ASSERT_TRUE(owed);
  EXPECT_TRUE(owed->warned);
  // The first control's write goes unanswered, and the second control and the wheel are then not
  // tried in this run.
  EXPECT_EQ(b.sent(kReprog, 3).size(), 1u);
  EXPECT_TRUE(b.sent(kWheel, 2).empty());
  ASSERT_EQ(logs.find(kFailed, cr::kTarget).size(), 1u);
  EXPECT_EQ(logs.find(kFailed, cr::kTarget)[0].level, log::Level::Warn);

  owed = b.run(cr::restore_controls(std::move(*owed), b.cache));
  ASSERT_TRUE(owed);
  // The count covers both runs, one write in each.
  EXPECT_EQ(b.sent(kReprog, 3).size(), 2u);
  const auto failures = logs.find(kFailed, cr::kTarget);
  ASSERT_EQ(failures.size(), 2u);
  // The `warned` flag travels inside the returned job, so passing that same job back in is what
  // lowers the second message to debug.
  EXPECT_EQ(failures[1].level, log::Level::Debug);

  b.device->wake();
  EXPECT_FALSE(b.run(cr::restore_controls(std::move(*owed), b.cache)).has_value());
  b.expect_native();
}

TEST(CaptureRestore, AFailedWheelWriteIsLabelled) {
  Armed b;
  fail(b, kWheel, 2, 1);
  log::ScopedCapture logs;
  EXPECT_TRUE(b.run(cr::restore_controls(b.job(b.served.channel, true), b.cache)).has_value());
  const auto warnings = logs.find(kFailed, cr::kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(control_label(warnings[0]), "thumb wheel");
  // Both controls were put back although the job as a whole is still owed because of the wheel.
  EXPECT_TRUE(b.device->diverted_controls().empty());
}

TEST(CaptureRestore, AfterSessionRunsForcedAndKeepsTheError) {
  Armed b;
  // Without a job there is nothing to write, and the error is passed through as given.
  auto none = b.run(session::restore::restore_after_session<std::string>(std::nullopt, "arming failed", b.cache));
  EXPECT_EQ(none.error, "arming failed");
  EXPECT_FALSE(none.pending.has_value());
  EXPECT_TRUE(b.device->requests().empty());

  // Unforced this job would wait: its own channel still serves the route.
  auto done = b.run(
      session::restore::restore_after_session<std::string>(b.job(b.served.channel, false), "arming failed", b.cache));
  EXPECT_EQ(done.error, "arming failed");
  EXPECT_FALSE(done.pending.has_value());
  b.expect_native();
}

}  // namespace
}  // namespace quillfen::device::testing
