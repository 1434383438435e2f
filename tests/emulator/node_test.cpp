#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "kit/emulator/node.hpp"
#include "kit/emulator/node_description.hpp"

namespace em = quillfen::kit::emulator;

namespace {

// Answers every report with itself, byte 6 incremented.
class Echo : public em::Model {
 public:
  em::NodeDescription describe() const override {
    em::NodeDescription d;
    d.product_id = 0xC52B;
    d.name = "Echo";
    d.report_descriptor = em::report_descriptor_for(em::HidppInterface::ShortAndLong);
    return d;
  }

 protected:
  void answer(std::span<const std::uint8_t> request, std::vector<em::Outgoing>& out) override {
    em::Report r(request.begin(), request.end());
    if (r.size() > 6) ++r[6];
    out.push_back({r, em::Millis{0}});
  }
};

// Reads one report, waiting at most `ms`; empty on timeout.
em::Report read_report(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return {};
  em::Report buf(64);
  const auto n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

void write_report(int fd, const em::Report& r) {
  ASSERT_EQ(::send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
}

}  // namespace

TEST(NodeDescription, UeventCarriesKernelForms) {
  em::NodeDescription d;
  d.product_id = 0xC52B;
  d.name = "Logitech USB Receiver";
  d.unique_id = "";
  d.phys = "usb-0000:00:14.0-2/input2";
  EXPECT_EQ(d.hid_id(), "0003:0000046D:0000C52B");
  EXPECT_EQ(d.hid_device_dir(3), "0003:046D:C52B.0003");
  const auto text = d.uevent();
  EXPECT_NE(text.find("HID_ID=0003:0000046D:0000C52B\n"), std::string::npos);
  EXPECT_NE(text.find("HID_NAME=Logitech USB Receiver\n"), std::string::npos);
  EXPECT_NE(text.find("HID_UNIQ=\n"), std::string::npos);
  EXPECT_NE(text.find("HID_PHYS=usb-0000:00:14.0-2/input2\n"), std::string::npos);
}

TEST(NodeDescription, ReportDescriptorsDeclareHidppCollections) {
  const auto both = em::report_descriptor_for(em::HidppInterface::ShortAndLong);
  // Usage page 0xFF00, usage 1, report id 0x10, six payload bytes.
  const std::vector<std::uint8_t> first{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06};
  ASSERT_GE(both.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin()));
  const std::vector<std::uint8_t> second{0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08, 0x95, 0x13};
  EXPECT_NE(std::search(both.begin(), both.end(), second.begin(), second.end()), both.end());

  const auto lo = em::report_descriptor_for(em::HidppInterface::LongOnly);
  const std::vector<std::uint8_t> litra{0x06, 0x43, 0xFF, 0x0A, 0x02, 0x02, 0xA1, 0x01, 0x85, 0x11};
  ASSERT_GE(lo.size(), litra.size());
  EXPECT_TRUE(std::equal(litra.begin(), litra.end(), lo.begin()));
  EXPECT_EQ(std::count(lo.begin(), lo.end(), std::uint8_t{0xA1}), 1);

  // The DJ collection follows the two HID++ ones: report 0x20 with 14
  // payload bytes, 0x21 with 31.
  const auto with_dj = em::report_descriptor_for(em::HidppInterface::ShortLongAndDj);
  ASSERT_GT(with_dj.size(), both.size());
  EXPECT_TRUE(std::equal(both.begin(), both.end(), with_dj.begin()));
  for (const auto& report : {std::vector<std::uint8_t>{0x85, 0x20, 0x75, 0x08, 0x95, 0x0E},
                             std::vector<std::uint8_t>{0x85, 0x21, 0x95, 0x1F}}) {
    EXPECT_NE(std::search(with_dj.begin() + static_cast<std::ptrdiff_t>(both.size()), with_dj.end(), report.begin(),
                          report.end()),
              with_dj.end());
  }
}

TEST(Node, AnswersKeepReportBoundariesAndLogRequests) {
  auto [node, fd] = em::serve(std::make_shared<Echo>());
  write_report(fd.get(), {0x10, 0xFF, 0x81, 0x02, 0, 0, 7});
  write_report(fd.get(), em::long_report({0x11, 0x01, 0x00, 0x11}));
  EXPECT_EQ(read_report(fd.get()), (em::Report{0x10, 0xFF, 0x81, 0x02, 0, 0, 8}));
  EXPECT_EQ(read_report(fd.get()).size(), 20u);
  ASSERT_TRUE(node->wait_received(2));
  EXPECT_EQ(node->received().size(), 2u);
  EXPECT_EQ(node->received()[0][2], 0x81);
}

TEST(Node, FaultsShapeTheAnswers) {
  auto model = std::make_shared<Echo>();
  auto [node, fd] = em::serve(model);
  const em::Report req{0x10, 0x01, 0x02, 0x1A, 0, 0, 0};

  model->add_fault({.kind = em::Fault::Kind::Drop});
  write_report(fd.get(), req);
  // Handled before the next fault is armed, or both would apply to it.
  ASSERT_TRUE(node->wait_received(1));
  EXPECT_TRUE(read_report(fd.get(), 100).empty());

  model->add_fault({.kind = em::Fault::Kind::ErrorV20, .code = 0x08});
  write_report(fd.get(), req);
  EXPECT_EQ(read_report(fd.get()), (em::Report{0x10, 0x01, 0xFF, 0x02, 0x1A, 0x08, 0}));

  model->add_fault({.kind = em::Fault::Kind::ErrorV10, .code = 0x02});
  write_report(fd.get(), req);
  EXPECT_EQ(read_report(fd.get()), (em::Report{0x10, 0x01, 0x8F, 0x02, 0x1A, 0x02, 0}));

  model->add_fault({.kind = em::Fault::Kind::WrongSoftwareId, .code = 0x05});
  write_report(fd.get(), req);
  EXPECT_EQ(read_report(fd.get())[3], 0x15);

  model->add_fault({.kind = em::Fault::Kind::Duplicate});
  write_report(fd.get(), req);
  EXPECT_EQ(read_report(fd.get()), read_report(fd.get()));

  model->add_fault({.kind = em::Fault::Kind::WrongLength, .length = 5});
  write_report(fd.get(), req);
  EXPECT_EQ(read_report(fd.get()).size(), 5u);

  model->add_fault({.kind = em::Fault::Kind::ForeignReportId, .code = 0x20});
  write_report(fd.get(), req);
  EXPECT_EQ(read_report(fd.get())[0], 0x20);

  // A fault matching another device index leaves this request alone and
  // stays armed.
  model->add_fault({.kind = em::Fault::Kind::Drop, .match = {.device_index = 2}});
  write_report(fd.get(), req);
  EXPECT_EQ(read_report(fd.get()), (em::Report{0x10, 0x01, 0x02, 0x1A, 0, 0, 1}));
  write_report(fd.get(), {0x10, 0x02, 0x02, 0x1A, 0, 0, 0});
  ASSERT_TRUE(node->wait_received(9));
  EXPECT_TRUE(read_report(fd.get(), 100).empty());
}

TEST(Node, DisconnectIsRecordedAndWakesTheReader) {
  auto [node, fd] = em::serve(std::make_shared<Echo>());
  bool called = false;
  node->on_disconnect([&] { called = true; });
  node->disconnect();
  EXPECT_TRUE(node->disconnected());
  EXPECT_TRUE(called);
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::uint8_t b[8];
  EXPECT_EQ(::recv(fd.get(), b, sizeof b, 0), 0);
}

TEST(Node, AFullSocketNeitherLosesNorBlocks) {
  // More reports than the socket buffer holds: the node waits for room and
  // keeps the order; stopping it while reports are still queued does not hang.
  constexpr int kCount = 20000;
  {
    auto [node, fd] = em::serve(std::make_shared<Echo>());
    for (int i = 0; i < kCount; ++i) {
      node->inject(em::long_report({0x11, 0xFF, 0x00, 0x00, static_cast<std::uint8_t>(i >> 8),
                                    static_cast<std::uint8_t>(i & 0xFF)}));
    }
    for (int i = 0; i < kCount; ++i) {
      const auto r = read_report(fd.get());
      ASSERT_EQ(r.size(), 20u) << i;
      ASSERT_EQ(r[4] << 8 | r[5], i & 0xFFFF);
    }
  }
  auto [node, fd] = em::serve(std::make_shared<Echo>());
  for (int i = 0; i < kCount; ++i) node->inject(em::long_report({0x11}));
  // node and fd go out of scope with most reports unsent
}

// Echo that holds each request until the test lets it go, and counts them.
class Gated : public Echo {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::size_t handled() const {
    std::lock_guard lock(mutex_);
    return handled_;
  }

 protected:
  void answer(std::span<const std::uint8_t> request, std::vector<em::Outgoing>& out) override {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return open_; });
      ++handled_;
    }
    Echo::answer(request, out);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t handled_ = 0;
};

// Two nodes, the first held: the second handles its report first, yet the
// stamps keep the order in which the reports were written; a waiter on the
// held model wakes once it has handled its report.
TEST(Node, ArrivalsKeepTheWriteOrderAcrossNodes) {
  auto held = std::make_shared<Gated>();
  auto runs = std::make_shared<Gated>();
  runs->open();
  auto [first, first_fd] = em::serve(held);
  auto [second, second_fd] = em::serve(runs);
  write_report(first_fd.get(), {0x10, 0xFF, 0x81, 0x02, 0, 0, 1});
  write_report(second_fd.get(), {0x10, 0xFF, 0x81, 0x02, 0, 0, 2});
  EXPECT_TRUE(second->wait_received(1));  // no early return while the first is held
  EXPECT_FALSE(held->wait_until([&] { return held->handled() == 1; }, em::Millis{50}));
  held->open();
  ASSERT_TRUE(held->wait_until([&] { return held->handled() == 1; }));
  ASSERT_TRUE(first->wait_received(1));
  const auto a = first->arrivals();
  const auto b = second->arrivals();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].report[6], 1);
  EXPECT_LT(a[0].written, b[0].written);
  first->clear_received();
  EXPECT_TRUE(first->arrivals().empty());
}
