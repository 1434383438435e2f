/*
 * Checks which incoming report may end a HID++ 2.0 request, and with what result. Most tests
 * script a peer that builds its answer from the request's own bytes, then changes one part, such
 * as the function, the software id or a parameter, and look at the value or error the caller gets.
 * Where different causes give the same error text, the traffic observer's outcome event and the
 * channel's parked entries tell them apart. The last test repeats the out-of-reach case with an
 * emulated Bolt receiver and a paired mouse that goes offline.
 */
#include <gtest/gtest.h>

#include "hidpp/channel/internals.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/rgb_effects.hpp"
#include "hidpp/protocol/v20.hpp"
#include "kit/emulator/presets.hpp"
#include "kit/emulator/receiver.hpp"
#include "hidpp/support.hpp"

namespace quillfen::hidpp::v20 {
namespace {

using namespace std::chrono_literals;
using namespace quillfen::hidpp::testing;

// Answers every request with reports built from it.
ScriptedModel::Script reply(std::function<std::vector<emu::Report>(std::span<const std::uint8_t>)> make) {
  // The builder is captured by value, but whatever it captured by reference itself must outlive
  // the model that runs it.
  return [make](std::span<const std::uint8_t> request, std::vector<emu::Outgoing>& out) {
    for (auto& r : make(request)) out.push_back({r, emu::Millis{0}});
  };
}

// The HID++ 2.0 error report for a request: [0x11, dev, 0xFF, feat, fn|swid, code, ...].
emu::Report error_for(std::span<const std::uint8_t> req, std::uint8_t code, std::uint8_t swid_override = 0) {
  // Byte 3 packs the function in the high four bits and the software id in the low four. An
  // override replaces the low half: 0x12 with override 0x09 becomes 0x19. Zero means no override,
  // so an error for software id 0 can't be forged this way.
  const std::uint8_t fn = swid_override ? static_cast<std::uint8_t>((req[3] & 0xF0) | swid_override) : req[3];
  return emu::long_report({0x11, req[1], 0xFF, req[2], fn, code});
}

TEST(V20Request, ErrorReportsBecomeFeatureErrors) {
  struct Case {
    std::uint8_t code;
    const char* expected;
  };
  // Code 0x00 arrives in an error report and so fails the call, although its name says there is no
  // error. 0x0C has no named error and becomes UnsupportedResponse.
  const Case cases[] = {{0x08, "Feature(Busy)"}, {0x00, "Feature(NoError)"}, {0x09, "Feature(Unsupported)"},
                        {0x0C, "UnsupportedResponse"}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto rig = make_rig(std::make_shared<ScriptedModel>(reply([&](std::span<const std::uint8_t> req) { return std::vector<emu::Report>{error_for(req, c.code)}; })));
    auto r = run(io, request(rig.channel, RequestHeader{0x01, 0x05, 0x02, 0x01}, std::array<std::uint8_t, 3>{}, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), c.expected);
  }
}

// The request's byte 3 is 0x12: function 1, software id 2. The three reports carry 0x19 in an
// error report, 0x22 and 0x19, so none of them matches and the call has to run into its timeout.
TEST(V20Request, ReportsForOtherSoftwareIdsOrFunctionsAreNotTheReply) {
  asio::io_context io;
  RigOptions options;
  options.timings = short_timings();
  auto rig = make_rig(std::make_shared<ScriptedModel>(reply([](std::span<const std::uint8_t> req) {
                        emu::Report other_fn(req.begin(), req.end());
                        // Adding 0x10 moves to the next function and leaves the software id alone;
                        // the mask keeps the sum within a byte.
                        other_fn[3] = static_cast<std::uint8_t>((req[3] + 0x10) & 0xFF);
                        emu::Report other_swid(req.begin(), req.end());
                        other_swid[3] = static_cast<std::uint8_t>((req[3] & 0xF0) | 0x09);
                        return std::vector<emu::Report>{error_for(req, 0x08, 0x09), other_fn, other_swid};
                      })),
                      options);
  auto r = run(io, request(rig.channel, RequestHeader{0xFF, 0x03, 0x01, 0x02}, std::array<std::uint8_t, 3>{}, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Channel(Timeout)");
}

TEST(V20Request, ReplyIsUnpackedWhateverItsKind) {
  asio::io_context io;
  auto rig = make_rig(std::make_shared<ScriptedModel>(reply([](std::span<const std::uint8_t> req) {
    // The header bytes are copied from the request so that the report matches; the parameters
    // differ from those sent, which an ordinary request accepts.
    return std::vector<emu::Report>{emu::short_report({0x10, req[1], req[2], req[3], 0x04, 0x02, 0x5A})};
  })));
  auto r = run(io, request(rig.channel, RequestHeader{0xFF, 0x00, 0x01, 0x03}, std::array<std::uint8_t, 3>{0, 0, 0x5A},
                           false));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->header, (RequestHeader{0xFF, 0x00, 0x01, 0x03}));
  EXPECT_EQ(r->param(0), 4);
  EXPECT_EQ(r->param(2), 0x5A);
  EXPECT_EQ(r->param(3), 0);  // beyond a short reply
}

TEST(V20Request, LongRequestOnAShortOnlyChannelSendsNothing) {
  asio::io_context io;
  RigOptions options;
  // Short reports are supported and long ones are not. Sixteen parameter bytes don't fit a short
  // report, so the call must fail before any traffic event, not after a timeout.
  options.device.support = channel::ReportSupport{true, false};
  auto rig = make_rig(std::make_shared<ScriptedModel>(), options);
  auto r = run(io, request(rig.channel, RequestHeader{0xFF, 0x02, 0x01, 0x01}, std::array<std::uint8_t, 16>{}, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Channel(MessageTypeNotSupported)");
  EXPECT_TRUE(rig.observer->events().empty());
}

TEST(V20Request, EchoedCallWaitsForTheReplyThatRepeatsItsParameters) {
  asio::io_context io;
  RigOptions options;
  options.timings = short_timings();
  // The script holds a reference to this flag. It is declared before the model and the rig so that
  // it is destroyed after them.
  std::atomic<bool> echo{false};
  auto model = std::make_shared<ScriptedModel>(reply([&](std::span<const std::uint8_t> req) {
    emu::Report r(req.begin(), req.end());
    // Parameters start at byte 4, so byte 5 is the second one, the 0x03 passed to the call.
    if (!echo) r[5] = 0x02;  // [0x01, 0x02, 0x00]: not an echo of [0x01, 0x03, 0x00]
    return std::vector<emu::Report>{r};
  }));
  auto rig = make_rig(model, options);
  const feature::FeatureHandle rgb{rig.channel, 0x01, 0x0B};
  auto refused = run(io, feature::rgb_effects::set_control_state(rgb, 0x03, 0x00));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), "Channel(Timeout)");
  const auto sent = rig.node->received().at(0);
  // Byte 3 is 0x52: function 5 with software id 2. The leading parameter 0x01 is added by the call
  // itself, ahead of the two arguments.
  EXPECT_EQ((std::vector<std::uint8_t>(sent.begin(), sent.begin() + 7)),
            (std::vector<std::uint8_t>{0x10, 0x01, 0x0B, 0x52, 0x01, 0x03, 0x00}));

  echo = true;
  // The first call's parked entry holds the header back for its park
  // duration; this call then gets the rest of its time.
  auto accepted = run(io, feature::rgb_effects::set_control_state(rgb, 0x03, 0x00));
  ASSERT_TRUE(accepted) << accepted.error().debug();
  EXPECT_EQ(accepted->param(1), 0x03);
}

TEST(V20Request, EchoedCallStillTakesItsErrorReport) {
  asio::io_context io;
  // The error report carries a code where a reply would repeat the parameters. The echo check must
  // not apply to it, or the call would end in a timeout instead of this error.
  auto rig = make_rig(std::make_shared<ScriptedModel>(reply([](std::span<const std::uint8_t> req) { return std::vector<emu::Report>{error_for(req, 0x02)}; })));
  auto r = run(io, feature::rgb_effects::set_control_state(feature::FeatureHandle{rig.channel, 0x01, 0x0B}, 1, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Feature(InvalidArgument)");
}

TEST(V20Request, EveryRequestCarriesTheChannelsSoftwareId) {
  struct Case {
    const char* what;
    // A factory, not a value, so that the mode is created when its case runs and handed straight
    // to the channel.
    std::function<channel::SoftwareIdMode()> mode;
    std::vector<std::uint8_t> ids;
  };
  // A leased id stays the same for all three calls. A rotating one moves on with each call and
  // wraps from 15 to 2, so 0 and 1 are skipped.
  const std::vector<Case> cases = {
      {"leased", [] { return channel::SoftwareIdMode::leased(7, channel::LeaseGuard(0)); }, {7, 7, 7}},
      {"rotating", [] { return channel::SoftwareIdMode::rotating(14); }, {14, 15, 2}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // Sending the request back unchanged is a valid reply, since header and software id match
    // whatever id the channel chose.
    auto rig = make_rig(std::make_shared<ScriptedModel>(reply([](std::span<const std::uint8_t> req) { return std::vector<emu::Report>{emu::Report(req.begin(), req.end())}; })));
    rig.channel->set_software_id_mode(c.mode());
    const feature::FeatureHandle handle{rig.channel, 0xFF, 0x04};
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      auto r = run(io, handle.call(0x15, {0, 0, 0}));  // function 0x15 sends function 5
      ASSERT_TRUE(r) << c.what;
    }
    const auto sent = rig.node->received();
    ASSERT_EQ(sent.size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      // The low half of byte 3 is the software id and the high half the function: 0x15 keeps its
      // low four bits, 5, so the first leased call sends 0x57.
      EXPECT_EQ(sent[i][3] & 0x0F, c.ids[i]) << c.what << " " << i;
      EXPECT_EQ(sent[i][3] >> 4, 5) << c.what;
    }
  }
}


// A receiver answers a request for a paired device it cannot reach with the
// short HID++ 1.0 error report [0x10, dev, 0x8F, feat, fn|swid, code, 0].
TEST(V20Request, TheReceiversOutOfReachAnswerEndsOnlyTheRequestItEchoes) {
  constexpr RequestHeader kHeader{0x02, 0x05, 0x02, 0x01};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> report;
    bool echoed;        // the RGB effects call, whose reply must echo its parameters
    bool taken;         // ends the request at once; else it waits out its timeout
    const char* error;  // the call's error
  };
  // The header gives 0x21 as its function byte: function 2, software id 1. A report is taken when
  // device, feature and that byte all match and it is a short one; the last five rows each change
  // one of these. The error text is the same throughout, so the outcome event has to show whether
  // the request ended by an answer or by waiting.
  const std::vector<Case> cases = {
      {"device not connected", {0x10, 0x02, 0x8F, 0x05, 0x21, 0x09, 0x00}, false, true, "Channel(Timeout)"},
      {"any other code", {0x10, 0x02, 0x8F, 0x05, 0x21, 0x08, 0x00}, false, true, "Channel(Timeout)"},
      {"an echoed call", {0x10, 0x02, 0x8F, 0x05, 0x21, 0x09, 0x00}, true, true, "Channel(Timeout)"},
      {"another function", {0x10, 0x02, 0x8F, 0x05, 0x31, 0x09, 0x00}, false, false, "Channel(Timeout)"},
      {"another software id", {0x10, 0x02, 0x8F, 0x05, 0x22, 0x09, 0x00}, false, false, "Channel(Timeout)"},
      {"another feature", {0x10, 0x02, 0x8F, 0x06, 0x21, 0x09, 0x00}, false, false, "Channel(Timeout)"},
      {"another device", {0x10, 0x03, 0x8F, 0x05, 0x21, 0x09, 0x00}, false, false, "Channel(Timeout)"},
      {"as a long report", {0x11, 0x02, 0x8F, 0x05, 0x21, 0x09, 0x00}, false, false, "Channel(Timeout)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RigOptions options;
    options.timings = short_timings();
    emu::Report answer(c.report.begin(), c.report.end());
    // Brings the report to its full length: 7 bytes for a short one, 20 with zeros for a long one.
    answer.resize(answer[0] == 0x10 ? 7 : 20, 0);
    auto rig = make_rig(std::make_shared<ScriptedModel>(reply([answer](std::span<const std::uint8_t>) { return std::vector<emu::Report>{answer}; })),
                        options);
    auto r = c.echoed ? run(io, request_echoed(rig.channel, kHeader, std::array<std::uint8_t, 3>{0x01, 0x03, 0x00}))
                      : run(io, request(rig.channel, kHeader, std::array<std::uint8_t, 3>{}, false));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().debug(), c.error) << c.what;
    const auto outcomes = rig.observer->of_kind(channel::traffic_kind::RequestOutcome);
    // Exactly one outcome, so the request was not ended twice.
    ASSERT_EQ(outcomes.size(), 1u) << c.what;
    EXPECT_EQ(outcomes[0].outcome, c.taken ? channel::traffic_outcome::Response : channel::traffic_outcome::TimedOut)
        << c.what;
    // Taken as the answer, it leaves nothing parked to hold the header back.
    EXPECT_EQ(channel::HidppChannel::Internals::pending(*rig.channel)->parked().empty(), c.taken) << c.what;
  }
}

TEST(V20Request, ARequestToFeatureIndex0x8FStillTakesItsOwnReply) {
  asio::io_context io;
  // Feature index 0x8F sits at byte 2, where an out-of-reach report has its marker. The reply is
  // 10 02 8F 21 09 00 00; read as such a report it would name feature 0x21 and function byte 0x09,
  // which don't echo this request, so it must pass as the reply.
  auto rig = make_rig(std::make_shared<ScriptedModel>(reply([](std::span<const std::uint8_t> req) {
    return std::vector<emu::Report>{emu::short_report({0x10, req[1], req[2], req[3], 0x09, 0x00, 0x00})};
  })));
  auto r = run(io, request(rig.channel, RequestHeader{0x02, 0x8F, 0x02, 0x01}, std::array<std::uint8_t, 3>{}, false));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->param(0), 0x09);
}

// The same, from the emulated Bolt receiver: a mouse that was opened goes to
// sleep. A receiver that answers for it ends each call at once; one that
// stays silent still costs the reply timeout.
TEST(V20Request, ACallToASleepingMouseBehindABoltReceiver) {
  struct Case {
    const char* what;
    // The code the receiver answers with for an unreachable device; without a value it sends
    // nothing.
    std::optional<std::uint8_t> offline_error;
    std::uint8_t outcome;
  };
  const Case cases[] = {
      {"the receiver answers for it", 0x09, channel::traffic_outcome::Response},
      {"nobody answers", std::nullopt, channel::traffic_outcome::TimedOut},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    emu::ReceiverSpec spec;
    spec.offline_error = c.offline_error;
    auto receiver = emu::Receiver::bolt(spec);
    receiver->pair(1, emu::presets::mouse());
    RigOptions options;
    options.timings = short_timings();
    auto rig = make_rig(receiver, options);
    auto opened = run(io, device::Device::open(rig.channel, 0x01));
    ASSERT_TRUE(opened) << c.what << ": " << opened.error().debug();
    const feature::FeatureHandle root{rig.channel, 0x01, 0x00};
    auto awake = run(io, root.call(0, {0x22, 0x01, 0x00}));  // getFeature(0x2201)
    // Shows that the same call works while the mouse is online, so the later failure comes from
    // its going offline.
    ASSERT_TRUE(awake) << c.what << ": " << awake.error().debug();

    receiver->set_online(1, false);
    auto asleep = run(io, root.call(0, {0x22, 0x01, 0x00}));
    ASSERT_FALSE(asleep) << c.what;
    EXPECT_EQ(asleep.error().debug(), "Channel(Timeout)") << c.what;
    const auto outcomes = rig.observer->of_kind(channel::traffic_kind::RequestOutcome);
    ASSERT_FALSE(outcomes.empty()) << c.what;
    // Opening the device and the first call left outcomes too; the last one belongs to the call
    // made while offline.
    EXPECT_EQ(outcomes.back().outcome, c.outcome) << c.what;
  }
}

}  // namespace
}  // namespace quillfen::hidpp::v20
