/*
 * Tests the two per-key ways of colouring a keyboard: the typed one, which reads presence bitmaps
 * and sends zone ids in groups, and the raw one, which sends 64-byte reports and then a commit.
 * Two tests call the report and bitmap helpers directly. The others run a transaction through Lit
 * and compare the requests the emulated device saw, the colours it ended up with, its frame ends
 * and the captured log. The device spec is filled in before Lit is built from it, and limits on
 * the rig are set before run().
 */
#include "device/write/lighting.hpp"

#include "device/write/lighting_fixture.hpp"

namespace quillfen::device::write::lighting {
namespace {

using namespace testing;
using E = DeviceError;
using Ids = std::vector<std::uint8_t>;

// A page holds 14 bytes, so 112 zones, and an id is page * 112 + byte * 8 + bit, lowest bit first.
// Page 1, byte 13, bit 7 gives 112 + 104 + 7 = 223. Page 2 starts at 224 and has more bits than
// there are valid ids, so those past 254 must be dropped rather than wrap around in a uint8_t.
TEST(PerKeyPresence, BitsBecomeZoneIdsOfTheirPage) {
  struct Case {
    const char* name;
    std::uint8_t page;
    std::array<std::uint8_t, 14> bitmap;
    Ids expected;
  };
  std::array<std::uint8_t, 14> all;
  all.fill(0xFF);
  Ids top;
  for (unsigned id = 224; id <= 254; ++id) top.push_back(static_cast<std::uint8_t>(id));
  const Case cases[] = {
      {"zone 0 dropped", 0, {0x03}, {1}},
      {"page 1 last bit", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, {223}},
      {"page 2 stops at 254", 2, all, top},
      {"bytes then bits", 0, {0x80, 0x01}, {7, 8}},
  };
  for (const auto& c : cases) {
    Ids got;
    append_present_zones(c.page, c.bitmap, got);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(PerKeyTyped, PresentZonesInGroupsOfThirteenThenAFrameEnd) {
  log::ScopedCapture cap;
  auto spec = keyboard({kPerKeyLighting2});
  // Zones 1 to 30: page 0, bits 1 to 30.
  spec.key_presence[0] = {0xFE, 0xFF, 0xFF, 0x7F};
  Lit k(spec);
  auto done = k.run();
  ASSERT_TRUE(done.has_value()) << done.error().debug();

  // One presence request goes out for each of the three pages, even though only page 0 has zones
  // here.
  EXPECT_EQ(sent3(k.d, kPerKeyLighting2, 0),
            (std::vector<std::array<std::uint8_t, 3>>{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}));
  const auto groups = sent(k.d, kPerKeyLighting2, 6);
  ASSERT_EQ(groups.size(), 3u);
  // The payload is three colour bytes and up to 13 ids, so 30 zones split into 13, 13 and 4. The
  // last group starts at id 27, and its nine unused slots are zero, which cannot be mistaken for a
  // zone because id 0 is never listed.
  std::vector<std::uint8_t> last{0x12, 0x34, 0x56, 27, 28, 29, 30};
  last.resize(16, 0x00);
  EXPECT_EQ(groups[2], last);
  EXPECT_EQ(groups[0][3], 1);
  EXPECT_EQ(groups[1][15], 26);
  EXPECT_EQ(sent(k.d, kPerKeyLighting2, 7), (std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(16)}));
  EXPECT_EQ(k.d.device->frame_ends(), 1);
  EXPECT_EQ(k.d.device->key_colours().size(), 30u);
  const auto ev = cap.find("set keyboard colour via typed 0x8081", kTarget);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(field(ev[0], "zone_count"), "30");
}

TEST(PerKeyTyped, NoPresentZoneHandsOverToTheRawPath) {
  log::ScopedCapture cap;
  Lit k(keyboard({kPerKeyLighting2, kPerKeyLighting}));
  auto done = k.run();
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  // The typed path got as far as reading its three pages, and the hand-over happened before a
  // colour group was sent.
  EXPECT_EQ(sent(k.d, kPerKeyLighting2, 0).size(), 3u);
  EXPECT_TRUE(sent(k.d, kPerKeyLighting2, 6).empty());
  EXPECT_EQ(cap.count("0x8081 reported no present zones", kTarget), 1u);
  EXPECT_EQ(cap.count("set keyboard colour via 0x8080", kTarget), 1u);
}

TEST(PerKeyRaw, ReportsCoverTheKeyTableThenCommit) {
  // Each colour report carries 14 slots of four bytes, key id then colour, after an 8-byte header:
  // 8 + 14 * 4 = 64. Report i starts at key i * 14, so report 2 starts at 28, which is 0x1C, and
  // report 16 at 224, which is 0xE0.
  const auto reports = per_key_raw_reports(0x02, 0x07, kColour);
  ASSERT_EQ(reports.size(), 18u);
  for (std::size_t i = 0; i < 17; ++i) {
    ASSERT_EQ(reports[i].size(), 64u) << i;
    EXPECT_EQ(reports[i][7], 0x0E) << i;
  }
  // Keys 0x1C on: the third report.
  const std::vector<std::uint8_t> head{0x12, 0x02, 0x07, 0x3A, 0x00, 0x01, 0x00, 0x0E,
                                       0x1C, 0x12, 0x34, 0x56, 0x1D, 0x12, 0x34, 0x56};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), reports[2].begin()));
  // The last colour report: keys 0xE0 to 0xE8, then five empty slots.
  const auto& tail = reports[16];
  EXPECT_EQ(tail[8], 0xE0);
  EXPECT_EQ(tail[8 + 4 * 8], 0xE8);
  EXPECT_EQ(tail[9 + 4 * 8], 0x12);
  EXPECT_TRUE(std::all_of(tail.begin() + 8 + 4 * 9, tail.end(), [](std::uint8_t b) { return b == 0; }));
  std::vector<std::uint8_t> commit{0x11, 0x02, 0x07, 0x5A};
  commit.resize(20, 0x00);
  EXPECT_EQ(reports[17], commit);
}

// Counts the colour reports by their first byte, 0x12. The commit starts with 0x11 and is left
// out, so a full run gives 17 here and not 18.
std::size_t raw_reports_at_node(const hidpp::testing::Rig& rig) {
  std::size_t n = 0;
  for (const auto& r : rig.node->received()) n += !r.empty() && r[0] == 0x12;
  return n;
}

TEST(PerKeyRaw, PaintsEveryKeyAndNamesTheFeatureIndex) {
  log::ScopedCapture cap;
  Lit k(keyboard({kPerKeyLighting}));
  ASSERT_TRUE(k.run().has_value());
  ASSERT_TRUE(k.settled());
  EXPECT_EQ(raw_reports_at_node(k.d.rig), 17u);
  EXPECT_EQ(k.d.device->frame_ends(), 1);
  const auto keys = k.d.device->key_colours();
  EXPECT_EQ(keys.size(), 0xE8u);
  EXPECT_EQ(keys.at(0xE8), (emu::Rgb{0x12, 0x34, 0x56}));
  const auto ev = cap.find("set keyboard colour via 0x8080", kTarget);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(field(ev[0], "device_index"), "255");
  EXPECT_EQ(field(ev[0], "feature_index"), std::to_string(k.d.index(kPerKeyLighting)));
}

TEST(PerKeyRaw, ShortWriteStopsTheReports) {
  Lit k(keyboard({kPerKeyLighting}));
  // The first 64-byte report is accepted only up to byte 50. A partial write counts as a failure,
  // so no further report and no commit may follow it.
  k.d.rig.device->raw_accept_limit = 50;
  auto done = k.run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), DeviceError(E::Hidpp{"raw lighting report wrote 50 of 64 bytes"}));
  ASSERT_TRUE(k.settled());
  EXPECT_EQ(raw_reports_at_node(k.d.rig), 1u);
  EXPECT_EQ(k.d.device->frame_ends(), 0);
}

}  // namespace
}  // namespace quillfen::device::write::lighting
