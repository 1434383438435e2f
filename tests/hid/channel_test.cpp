/*
 * Tests how opening a HID++ channel leases a software id for its requests, and what happens when
 * no id or lock file can be had. The fixture serves three emulated devices on fake nodes,
 * enumerates them through the real transport, and hands the tests one device info for each. An
 * open passes the gate, finds the node, takes a lock on a per-node, per-id lease file, and keeps
 * it until the channel is torn down. Tests hold such locks themselves, from this process or a
 * forked child, and check which id comes next. The lock directory follows TMPDIR, which the bench
 * points into its own tree, so order of setup matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "hid/bench.hpp"
#include "hid/transport/lock.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/root.hpp"
#include "hidpp/protocol/v10.hpp"
#include "hidpp/protocol/v20.hpp"
#include "log/capture.hpp"

namespace quillfen::hid::transport {
namespace {

namespace fs = std::filesystem;
using testing::Bench;
using testing::find_info;
using testing::run_awaitable;
using testing::run_in_child;
namespace emulator = kit::emulator;

// Compared as a whole string, so a change of wording in the transport must be made here too. The
// count follows from the range: 2 to 15 inclusive is 14 ids.
constexpr std::string_view kAllLeased =
    "all 14 HID++ software ids on this node (2 to 15; 1 is the kernel's) are leased by this or other Quillfen "
    "processes — refusing an open that would share one";

// Linux lists one directory per live thread under /proc/self/task, so counting entries shows
// whether a reader thread was left behind.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True when another open file description holds the lock on `path`.
bool locked_elsewhere(const fs::path& path) {
  // A fresh open gives a new file description, and flock treats two descriptions as rivals even
  // within one process. That lets this probe see locks held by this test's own channels.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file also reads as not locked, so a test that needs the file to be there must check
  // for it separately.
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking. If the probe does
  // win the lock, closing the descriptor drops it again.
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// Fixture with a wired mouse, a receiver with one paired mouse, and a Bluetooth mouse. The infos
// come from a real enumeration, so the tests open nodes the way a client would.
class Channels : public ::testing::Test {
 protected:
  Channels() {
    auto bolt = emulator::Receiver::bolt();
    bolt->pair(1, emulator::presets::mouse());
    // Served first, so `bench_.served(0)` is the wired mouse; tests that read received reports
    // rely on this order.
    wired_ = &bench_.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse()));
    bolt_ = &bench_.serve(bolt);
    bluetooth_ = &bench_.serve(emulator::HidppDevice::direct(emulator::presets::bluetooth_mouse()));
    transport_ = bench_.transport();
    auto list = run_awaitable(ctx_, transport_->enumerate_hidpp_nodes());
    EXPECT_TRUE(list);
    // The wired mouse and the receiver share a usage pair, and the node's id tells them apart. The
    // Bluetooth node is looked up under a different pair.
    wired_info_ = *find_info(*list, *wired_, 0xFF00, 0x0002);
    bolt_info_ = *find_info(*list, *bolt_, 0xFF00, 0x0002);
    bluetooth_info_ = *find_info(*list, *bluetooth_, 0xFF43, 0x0202);
  }

  // Drives `ctx_` until the open has finished, so tests can call it like a plain function and
  // inspect either outcome.
  std::expected<ChannelPtr, Error> open(const HidDeviceInfo& info) {
    return run_awaitable(ctx_, transport_->open_hidpp_channel(info));
  }
  ChannelPtr open_ok(const HidDeviceInfo& info) {
    auto r = open(info);
    // The streamed message is evaluated only when the expectation fails, so `error()` is not
    // touched on a successful result.
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r && *r);
    // A failed open is recorded but does not stop the caller, which gets a null pointer; tests
    // guard with ASSERT_TRUE before using the channel.
    return r ? *r : nullptr;
  }
  // Builds the path from the same key and name functions the lease code uses, under the bench's
  // lock directory.
  fs::path lease_file(const HidDeviceInfo& info, std::uint8_t id) const {
    return bench_.lock_dir() / lease_file_name(node_lock_key(info.id), id);
  }

  // Declared first so it is destroyed last: the transport and the context go away while the tree,
  // the sockets and TMPDIR are still in place.
  Bench bench_;
  asio::io_context ctx_;
  std::shared_ptr<NativeTransport> transport_;
  // Point into the bench's tree, which owns the nodes.
  const kit::sysfs::Node *wired_, *bolt_, *bluetooth_;
  HidDeviceInfo wired_info_, bolt_info_, bluetooth_info_;
};

TEST_F(Channels, OpenedChannelCompletesRequestsWithItsLeasedId) {
  log::ScopedCapture cap;
  auto channel = open_ok(wired_info_);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->software_id_kind(), hidpp::channel::SoftwareIdMode::Kind::Leased);
  EXPECT_TRUE(channel->short_supported());
  EXPECT_TRUE(channel->long_supported());
  const auto opened = cap.find("opened HID++ channel", "quillfen_hid::transport");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].level, log::Level::Debug);
  EXPECT_EQ(log::to_text(*opened[0].field("name")), wired_info_.name);
  EXPECT_EQ(log::to_text(*opened[0].field("vid")), "046d");

  // HID++ 2.0: Root's protocol version, with the channel's id.
  const std::uint8_t sw = channel->take_software_id();
  // With nothing else leased on this node, the first id in the lease order is 2.
  EXPECT_EQ(sw, 2);
  // Device 0xFF, feature index 0, function 1, then the software id. The 0x5A sent as third
  // parameter must come back as `param(2)`, which ties the reply to this ping.
  hidpp::RequestHeader header{0xFF, 0x00, 0x1, sw};
  auto reply = run_awaitable(ctx_, hidpp::v20::request(channel, header, std::array<std::uint8_t, 3>{0, 0, 0x5A}, true));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->param(2), 0x5A);
  EXPECT_GE(reply->param(0), 2);
  const auto sent = bench_.served(0).received();
  ASSERT_FALSE(sent.empty());
  // Byte 3 carries the function in its high half and the software id in its low half: function 1
  // with id 2 is 0x12, and masking with 0x0F leaves 2.
  EXPECT_EQ(sent.back()[3] & 0x0F, 2);

  // HID++ 1.0 on the receiver: its paired-device count.
  auto receiver = open_ok(bolt_info_);
  ASSERT_TRUE(receiver);
  auto count = run_awaitable(ctx_, hidpp::protocol::v10::read_register(receiver, 0xFF, 0x02, {0, 0, 0}));
  ASSERT_TRUE(count);
  // The fixture paired one device with the receiver, in slot 1, so the count is 1.
  EXPECT_EQ((*count)[1], 1);
}

TEST_F(Channels, LongOnlyInterfaceOpensWithoutShortReports) {
  auto channel = open_ok(bluetooth_info_);
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->short_supported());
  EXPECT_TRUE(channel->long_supported());
}

TEST_F(Channels, LeasesTheLowestFreeIdAndHoldsItsFile) {
  auto first = open_ok(wired_info_);
  auto second = open_ok(wired_info_);
  // Both channels stay alive from here, so the second open finds id 2 locked and moves on to 3.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->take_software_id(), 2);
  EXPECT_EQ(second->take_software_id(), 3);
  EXPECT_TRUE(locked_elsewhere(lease_file(wired_info_, 2)));
  EXPECT_TRUE(locked_elsewhere(lease_file(wired_info_, 3)));
  EXPECT_TRUE(lease_file(wired_info_, 2).native().ends_with("-sw-02"));
  EXPECT_FALSE(fs::exists(lease_file(wired_info_, 1)));  // the kernel's id is never tried

  // Another node has its own ids.
  auto other = open_ok(bolt_info_);
  EXPECT_EQ(other->take_software_id(), 2);

  // Drops the last reference to the channel, so its teardown runs here, before the checks below.
  first.reset();  // the channel's teardown gives the id back
  EXPECT_FALSE(locked_elsewhere(lease_file(wired_info_, 2)));
  EXPECT_TRUE(fs::exists(lease_file(wired_info_, 2)));  // lease files stay
  // The second channel still holds 3, so getting 2 shows that a released id is reused before
  // higher ones are tried.
  auto third = open_ok(wired_info_);
  EXPECT_EQ(third->take_software_id(), 2);
}

TEST_F(Channels, OpenPastTheLastFreeIdIsRefusedAndItsReaderStopped) {
  std::vector<ChannelPtr> channels;
  // Opens 14 channels and keeps them in the vector; letting one go would free its id and the last
  // open would succeed.
  for (int id = kFirstLeasedId; id <= kLastLeasedId; ++id) channels.push_back(open_ok(wired_info_));
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // Ids come out in `kLeaseOrder`, not in numeric order.
    EXPECT_EQ(channels[i]->take_software_id(), kLeaseOrder[i]);
  }
  // Taken while the 14 channels are alive, so their threads are in both counts and a difference
  // could come only from the refused open.
  const auto threads = thread_count();
  auto refused = open(wired_info_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kAllLeased);
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(Channels, IdsHeldByAnotherProcessAreSkipped) {
  // `ready` tells the parent that the child has its locks; `release` keeps the child alive until
  // the parent has finished checking.
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const std::string key = node_lock_key(wired_info_.id);
  const pid_t child = ::fork();
  // The child inherits TMPDIR, so its relative lease names resolve to the same directory. It
  // leaves through _exit, which skips the fixture's destructors and so leaves the parent's tree
  // alone.
  if (child == 0) {
    std::vector<LockAttempt> held;
    // The attempts stay in `held` until the child exits; destroying one would release its lock too
    // early.
    for (std::uint8_t id = 2; id <= 4; ++id) held.push_back(try_lock_file(lease_file_name(key, id)));
    int code = 0;
    for (auto& h : held) {
      if (!std::holds_alternative<NodeLock>(h)) code = 1;
    }
    (void)!::write(ready[1], "r", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(code);
  }
  char c = 0;
  // Blocks until the child has tried its locks. Without this wait the open below could take id 2
  // first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  struct stat before[3];
  // Ids 2 to 4 map to array slots 0 to 2.
  for (std::uint8_t id = 2; id <= 4; ++id) ASSERT_EQ(::stat(lease_file(wired_info_, id).c_str(), &before[id - 2]), 0);

  auto channel = open_ok(wired_info_);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->take_software_id(), 5);
  for (std::uint8_t id = 2; id <= 4; ++id) {
    struct stat after {};
    ASSERT_EQ(::stat(lease_file(wired_info_, id).c_str(), &after), 0);
    // The same inode, zero size and an unchanged modification time show that skipping a busy file
    // neither replaces nor writes it.
    EXPECT_EQ(after.st_ino, before[id - 2].st_ino);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before[id - 2].st_mtim.tv_nsec);
  }

  (void)!::write(release[1], "x", 1);
  int status = 0;
  // The child must be gone before the next open, since its exit is what releases the locks.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  auto next = open_ok(wired_info_);
  EXPECT_EQ(next->take_software_id(), 2);  // the child's locks went with it
}

// Other programs on the node commonly hold 0x07, 0x0A, 0x0B and 0x0D, and
// wired firmware 0x0F: those are leased only when nothing else is free.
TEST_F(Channels, IdsOtherProgramsCommonlyHoldAreLeasedLast) {
  struct Case {
    std::vector<std::uint8_t> held;
    std::uint8_t leased;
  };
  // Each row holds the ids that rank ahead of the expected one. With 2 to 6 held the next is 8,
  // because 7 is kept for later; once 8, 9, 0x0C and 0x0E are gone too, 7 is used, and 0x0F comes
  // last.
  const Case cases[] = {
      {{}, 0x02},
      {{0x02, 0x03, 0x04, 0x05, 0x06}, 0x08},
      {{0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09}, 0x0C},
      {{0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0C, 0x0E}, 0x07},
      {{0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, 0x0F},
  };
  const std::string key = node_lock_key(wired_info_.id);
  for (const auto& c : cases) {
    // A lock on another open file description is busy, as another process's.
    std::vector<LockAttempt> held;
    for (std::uint8_t id : c.held) {
      held.push_back(try_lock_file(lease_file_name(key, id)));
      ASSERT_TRUE(std::holds_alternative<NodeLock>(held.back()));
    }
    // Both this lease and `held` end with the loop body, so the next row starts with no ids taken.
    auto lease = lease_software_id(key);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->id(), c.leased) << c.held.size() << " held";
  }
}

TEST_F(Channels, UnusableLeaseFilesCountAsBusy) {
  const std::string key = node_lock_key(wired_info_.id);
  ASSERT_TRUE(std::holds_alternative<NodeLock>(try_lock_file("prepare")));  // creates the directory
  // The link's target does not exist, so an open that followed the link and created the file would
  // leave `elsewhere` behind.
  fs::create_symlink(bench_.tree().root() / "elsewhere", lease_file(wired_info_, 2));
  fs::create_directory(lease_file(wired_info_, 3));
  // A plain blocking open of a FIFO for one direction waits for a peer, and none comes here, so
  // this test would hang if the lease code did that.
  ASSERT_EQ(::mkfifo(lease_file(wired_info_, 4).c_str(), 0666), 0);
  auto lease = lease_software_id(key);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->id(), 5);
  EXPECT_TRUE(lease->has_file_lock());
  EXPECT_FALSE(fs::exists(bench_.tree().root() / "elsewhere"));  // the symlink was not followed
  EXPECT_TRUE(fs::is_fifo(lease_file(wired_info_, 4)));

  // When every lease file is unusable, the open is refused.
  lease.reset();
  // Releasing the lease leaves its file in place, and a directory cannot be created over it.
  // Directories for 5 to 15 then join the three bad entries for 2 to 4, blocking all 14 ids.
  fs::remove(lease_file(wired_info_, 5));
  for (std::uint8_t id = 5; id <= 15; ++id) fs::create_directory(lease_file(wired_info_, id));
  auto refused = open(wired_info_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kAllLeased);
}

TEST_F(Channels, LockDirectoryIsCreatedStickyWhateverTheUmask) {
  // The lock directory does not exist yet, so the open creates it under this mask. The old mask is
  // put back before any assertion can return.
  const mode_t old = ::umask(022);
  auto channel = open_ok(wired_info_);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::lstat(bench_.lock_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A plain mkdir with 0777 under mask 022 would give 0755; the full 01777 lets other users create
  // lease files too, while the sticky bit stops them deleting each other's.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat(lease_file(wired_info_, 2).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 before the umask
}

TEST_F(Channels, GateAndRegistryRefusals) {
  bench_.suspend(true);
  auto r = open(wired_info_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "host device I/O is suspended");
  bench_.suspend(false);

  HidDeviceInfo unknown = wired_info_;
  // No enumerated collection of the node has this usage id, so the lookup fails although the node
  // itself is present.
  unknown.usage_id = 0x0003;
  r = open(unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_connected());
  EXPECT_EQ(r.error().to_string(), "the HID device is not connected");

  // Removes the device file and makes the I/O seam fail in the same way, as when a device is
  // unplugged after enumeration.
  fs::remove(wired_->dev_path);
  bench_.io().fail_open(wired_->dev_path, ENOENT);
  r = open(wired_info_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_connected());

  // A node this user may not open names its device file; other failures
  // name none.
  EXPECT_FALSE(r.error().is_access_denied());
  struct Denial {
    int error;
    const char* text;
  };
  // Both permission errors must keep their own system text and also name the device file, so a
  // caller can tell the user which file to fix.
  for (const auto& c : {Denial{EACCES, "Permission denied (os error 13)"},
                        Denial{EPERM, "Operation not permitted (os error 1)"}}) {
    bench_.io().fail_open(bolt_->dev_path, c.error);
    r = open(bolt_info_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_TRUE(r.error().is_access_denied()) << c.text;
    EXPECT_EQ(r.error().denied_file(), bolt_->dev_path.native());
  }
  // An I/O error on the same node shows that the denial flag depends on the error code, not on the
  // node.
  bench_.io().fail_open(bolt_->dev_path, EIO);
  r = open(bolt_info_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_access_denied());
}

// Whichever of the other ids are free or held elsewhere, no channel stamps
// the kernel's software id 1 on its requests.
TEST_F(Channels, NoChannelLeasesTheKernelsId) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> held;  // by another open file, as another process holds them
    std::vector<std::uint8_t> leased;  // ids of successive opens; empty: refused
  };
  // With 2 and 4 held, successive opens get 3 and then 5. The last row leaves id 1 as the sole
  // free one and expects a refusal.
  const Case cases[] = {
      {"all free", {}, {2, 3}},
      {"the lowest two held", {2, 3}, {4, 5}},
      {"a gap", {2, 4}, {3, 5}},
      {"all but the last held", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {15}},
      {"all held", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}},
  };
  for (const auto& c : cases) {
    const std::string key = node_lock_key(wired_info_.id);
    std::vector<LockAttempt> held;
    for (const auto id : c.held) {
      held.push_back(try_lock_file(lease_file_name(key, id)));
      ASSERT_TRUE(std::holds_alternative<NodeLock>(held.back())) << c.what;
    }
    std::vector<ChannelPtr> opened;
    for (const auto id : c.leased) {
      // Earlier channels stay open in the vector, so each open has to move on to the next id.
      opened.push_back(open_ok(wired_info_));
      ASSERT_TRUE(opened.back()) << c.what;
      EXPECT_EQ(opened.back()->take_software_id(), id) << c.what;
    }
    if (c.leased.empty()) {
      auto refused = open(wired_info_);  // though id 1 is free
      ASSERT_FALSE(refused) << c.what;
      EXPECT_EQ(refused.error().to_string(), kAllLeased);
    } else {
      // The bench's opens share one socket: one reader left, so it gets the reply.
      opened.resize(1);
      hidpp::RequestHeader header{0xFF, 0x00, 0x1, opened.front()->take_software_id()};
      ASSERT_TRUE(run_awaitable(ctx_, hidpp::v20::request(opened.front(), header, std::array<std::uint8_t, 3>{0, 0, 0x5A}, true))) << c.what;
    }
    const auto sent = bench_.served(0).received();
    // Reports from earlier rows may still be in this list; the check holds for them as well.
    for (const auto& report : sent) EXPECT_NE(report[3] & 0x0F, 1) << c.what;
    EXPECT_FALSE(fs::exists(lease_file(wired_info_, 1))) << c.what;
  }
}

// Another reader of the node (the kernel's HID++ driver, with software id 1,
// or another program pinging under our header) has its answers come in
// first: each of our requests still takes only its own.
TEST_F(Channels, EveryRequestGetsItsOwnAnswerBesideAnotherReader) {
  auto channel = open_ok(wired_info_);
  ASSERT_TRUE(channel);
  const hidpp::feature::FeatureHandle root{channel, 0xFF, 0};
  auto set = run_awaitable(ctx_, hidpp::feature::root::get_feature(root, hidpp::feature::FeatureId::FeatureSet));
  ASSERT_TRUE(set && *set);
  // Feature indexes are assigned by the device, so the index is looked up here and used both to
  // match and to make the feature call below.
  const std::uint8_t set_index = (**set).index;

  using Answer = std::optional<unsigned>;
  struct Case {
    const char* what;
    emulator::RequestMatch match;
    std::uint8_t other_id;  // 0: the other reader asked under our header
    std::function<Answer()> ask;
  };
  const std::vector<Case> cases = {
      {"getFeature", {.byte2 = 0x00, .function = 0}, 1,
       [&]() -> Answer {
         auto r = run_awaitable(ctx_, hidpp::feature::root::get_feature(root, hidpp::feature::FeatureId::ExtendedAdjustableDpi));
         if (!r || !*r) return std::nullopt;
         // Packs three fields into one number so answers compare with a single ==. Index 5, type
         // 0, version 2 would give 0x050002.
         return (**r).index << 16 | (**r).feature_type << 8 | (**r).version;
       }},
      {"ping, the kernel's id", {.byte2 = 0x00, .function = 1}, 1,
       [&]() -> Answer {
         auto r = run_awaitable(ctx_, hidpp::feature::root::get_protocol_version(root, 0x5A));
         return r ? Answer(*r) : std::nullopt;
       }},
      {"ping, another data byte", {.byte2 = 0x00, .function = 1}, 0,
       [&]() -> Answer {
         auto r = run_awaitable(ctx_, hidpp::feature::root::get_protocol_version(root, 0x5A));
         return r ? Answer(*r) : std::nullopt;
       }},
      {"device-open probe, another data byte", {.byte2 = 0x00, .function = 1}, 0,
       [&]() -> Answer {
         auto d = run_awaitable(ctx_, hidpp::device::Device::open(channel, 0xFF));
         if (!d || !d->protocol_version()) return std::nullopt;
         // Major and minor in one number: protocol 4.5 would give 0x0405.
         return d->protocol_version()->first << 8 | d->protocol_version()->second;
       }},
      {"feature call", {.byte2 = set_index, .function = 0}, 1,
       [&]() -> Answer {
         auto r = run_awaitable(ctx_, hidpp::feature::FeatureHandle{channel, 0xFF, set_index}.call(0, {0, 0, 0}));
         return r ? Answer(r->param(0)) : std::nullopt;
       }},
  };
  // The other reader's answer reaches us first, as a report no request took.
  std::atomic<int> unanswered{0};
  // The returned handle is kept in a variable so that the registration lasts through the loop.
  const auto listening = channel->add_listener(hidpp::channel::make_listener(
      [&unanswered](const hidpp::HidppMessage&, bool answered) { unanswered += answered ? 0 : 1; }));
  auto& model = bench_.served(0).model();
  for (const auto& c : cases) {
    // Asked before the fault is added, so this is the undisturbed answer to compare with.
    const Answer truth = c.ask();
    ASSERT_TRUE(truth) << c.what;
    bench_.served(0).clear_received();
    const int before = unanswered.load();
    // Makes the device send the other reader's answer ahead of ours for the matching request. The
    // count must then rise by one while our result stays equal to `truth`.
    model.add_fault({.kind = emulator::Fault::Kind::OtherReaderFirst, .match = c.match, .code = c.other_id});
    EXPECT_EQ(c.ask(), truth) << c.what;
    EXPECT_EQ(unanswered.load() - before, 1) << c.what;
    EXPECT_EQ(bench_.served(0).received().size(), 1u) << c.what;  // answered, not asked again
  }
}

TEST_F(Channels, UnusableLockDirectoryFallsBackToProcessUniqueIdsWithOneWarning) {
  // The warning is once per process: the checks run in a fresh child.
  const int status = run_in_child([&]() -> int {
    const fs::path tmp = bench_.tree().root() / "blocked";
    fs::create_directories(tmp);
    // A regular file where a directory is expected gives "Not a directory", the error the warning
    // must carry.
    kit::sysfs::FakeSysfs::write_file(tmp / "quillfen-locks", "a file where the directory should be");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    log::ScopedCapture cap;
    const std::string key = node_lock_key(wired_info_.id);
    auto a = lease_software_id(key);
    auto b = lease_software_id(key);
    auto other = lease_software_id(node_lock_key(bolt_info_.id));
    if (!a || !b || !other) return 2;
    // Without file locks, ids are still kept apart per node: two leases on the wired node get 2
    // and 3, while the receiver's node starts again at 2.
    if (a->id() != 2 || b->id() != 3 || other->id() != 2) return 3;
    if (a->has_file_lock() || b->has_file_lock()) return 4;
    const auto warns = cap.find(
        "HID++ software-id lock directory unusable — ids are unique to this process only, so another Quillfen "
        "process opening the same device may cross-match replies",
        "quillfen_hid::transport");
    if (warns.size() != 1 || warns[0].level != log::Level::Warn) return 5;
    if (log::to_text(*warns[0].field("dir")) != (tmp / "quillfen-locks").native()) return 6;
    if (log::to_text(*warns[0].field("error")) != "Not a directory (os error 20)") return 7;

    // A whole open still succeeds.
    auto channel = open(wired_info_);
    // `a` and `b` are still alive and hold 2 and 3, so the channel gets 4.
    if (!channel || !*channel || (*channel)->take_software_id() != 4) return 8;
    if (cap.find("HID++ software-id lock directory unusable — ids are unique to this process only, so another "
                 "Quillfen process opening the same device may cross-match replies")
            .size() != 1) {
      return 9;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Channels, ForeignPlainDirectoryIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory owned by another user";
  const int status = run_in_child([&]() -> int {
    const fs::path tmp = bench_.tree().root() / "foreign";
    fs::create_directories(tmp / "quillfen-locks");
    // Writable by everyone but without the sticky bit, and owned by another user after the next
    // step. Writing there would work, so falling back is a choice based on the directory's
    // ownership and mode.
    if (::chmod((tmp / "quillfen-locks").c_str(), 0777) != 0) return 2;
    if (::chown((tmp / "quillfen-locks").c_str(), 54321, 54321) != 0) return 3;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    log::ScopedCapture cap;
    auto lease = lease_software_id(node_lock_key(wired_info_.id));
    if (!lease || lease->has_file_lock()) return 4;
    if (cap.count("HID++ software-id lock directory unusable — ids are unique to this process only, so another "
                  "Quillfen process opening the same device may cross-match replies") != 1) {
      return 5;
    }
    // The directory must stay empty: the lease code may not create files in it before turning it
    // down.
    return fs::is_empty(tmp / "quillfen-locks") ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Channels, AnotherUsersReadOnlyLeaseFileIsLockedReadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const std::string key = node_lock_key(wired_info_.id);
  // Creates the lock directory with its shared mode, so the other user can use it later.
  ASSERT_TRUE(std::holds_alternative<NodeLock>(try_lock_file("prepare")));
  kit::sysfs::FakeSysfs::write_file(lease_file(wired_info_, 2), "");
  ASSERT_EQ(::chmod(lease_file(wired_info_, 2).c_str(), 0644), 0);
  // The other user must be able to pass through the tree's root to reach the lock directory.
  ASSERT_EQ(::chmod(bench_.tree().root().c_str(), 0755), 0);
  const int status = run_in_child([&]() -> int {
    // The group has to change first; after setuid the process no longer has the right to change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    auto lease = lease_software_id(key);
    if (!lease) return 3;
    // User 65534 cannot write root's 0644 file, yet must still lock it through a read-only open.
    // Skipping to id 3 or falling back to no file lock would both fail here.
    if (lease->id() != 2 || !lease->has_file_lock()) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(NodeLocks, KeysNamesAndDirectories) {
  // Fixed expected values, because separate processes must derive the same file name for a node or
  // their locks would not meet.
  EXPECT_EQ(node_lock_key(""), "node-cbf29ce484222325");
  EXPECT_EQ(node_lock_key("a"), "node-af63dc4c8601ec8c");
  EXPECT_EQ(node_lock_key("foobar"), "node-85944171f73967e8");
  const std::string a = "DevPath(\"/sys/devices/x/hidraw/hidraw3\")";
  const std::string b = "DevPath(\"/sys/devices/x/hidraw/hidraw4\")";
  EXPECT_NE(node_lock_key(a), node_lock_key(b));
  // Five characters of "node-" plus 16 hex digits make 21, whatever the length of the input.
  EXPECT_EQ(node_lock_key(a).size(), 21u);
  EXPECT_EQ(lease_file_name("node-0123456789abcdef", 1), "node-0123456789abcdef-sw-01");
  // The id is written as two decimal digits, so 15 gives "-sw-15" and not a hex form.
  EXPECT_EQ(lease_file_name("node-0123456789abcdef", 15), "node-0123456789abcdef-sw-15");

  const char* saved = std::getenv("TMPDIR");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards
  // `saved` serves just as a flag for whether the variable was set.
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    const char* dir;
  };
  // Unset, empty and relative values fall back to /tmp; an absolute path is used as it stands.
  for (const auto& c : {Case{nullptr, "/tmp"}, Case{"", "/tmp"}, Case{"relative/dir", "/tmp"},
                        Case{"/var/tmp", "/var/tmp"}}) {
    if (c.value) {
      ::setenv("TMPDIR", c.value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(lock_dir(), fs::path(c.dir) / "quillfen-locks") << (c.value ? c.value : "<unset>");
  }
  // Restores the environment, since later tests in this process read TMPDIR as well.
  if (saved) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace quillfen::hid::transport
