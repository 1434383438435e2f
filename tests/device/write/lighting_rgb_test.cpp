/*
 * Tests the path that paints a keyboard through its RGB effect clusters. The path first searches
 * each cluster for a static effect, then takes software control, then writes one effect per
 * cluster; if something fails after control was taken, it tries to put the old control bytes back.
 * The tests rebuild that order from the requests recorded by the emulated device, and check the
 * final control bytes and the warning logged when restoring fails as well.
 */
#include "device/write/lighting/rgb.hpp"

#include "device/write/lighting_fixture.hpp"

namespace quillfen::device::write::lighting::rgb {
namespace {

using namespace testing;
using E = DeviceError;
using hidpp::v20::ErrorCode;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRestoreWarning = "RGB control restoration incomplete";

// Each inner list holds the effect ids of one cluster, and an effect's position in it is the index
// the path has to send. The default control bytes have bit 0 clear, so taking control visibly
// changes 0x02 to 0x03.
emu::DeviceSpec rgb_keyboard(std::vector<std::vector<std::uint16_t>> clusters,
                             std::array<std::uint8_t, 2> control = {0x02, 0x05}) {
  auto s = keyboard({kRgbEffects});
  s.rgb_clusters = std::move(clusters);
  s.rgb_control = control;
  return s;
}

// The software-control writes (function 5, p0 = 1) and effect writes
// (function 1) in the order sent: function number, then p0 to p2.
std::vector<Bytes> writes(const Lit& k) {
  std::vector<Bytes> out;
  const auto index = k.d.index(kRgbEffects);
  for (const auto& r : k.d.device->requests()) {
    // Byte 2 of a request is the feature index and the high half of byte 3 the function number;
    // parameters start at byte 4. Function 5 requests with another first parameter are skipped, so
    // the list shows only changes to the device.
    if (r[2] != index) continue;
    const std::uint8_t fn = r[3] >> 4;
    if (fn == 1 || (fn == 5 && r[4] == 0x01)) out.push_back({fn, r[4], r[5], r[6]});
  }
  return out;
}

TEST(RgbEffects, PaintsTheFirstStaticEffectOfEveryCluster) {
  log::ScopedCapture cap;
  // Cluster 0 has the static effect 0x0001 at positions 2 and 3, so index 2 must win, and the
  // search must stop before asking about index 3.
  Lit k(rgb_keyboard({{0x0003, 0x0004, 0x0001, 0x0001}, {0x0001}}));
  auto done = k.run();
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  // Take control with bit 0 set, then one effect write per cluster.
  EXPECT_EQ(writes(k), (std::vector<Bytes>{{5, 0x01, 0x03, 0x05}, {1, 0x00, 0x02, 0x12}, {1, 0x01, 0x00, 0x12}}));
  // Cluster 0's last effect was never asked for.
  EXPECT_EQ(sent3(k.d, kRgbEffects, 0),
            (std::vector<std::array<std::uint8_t, 3>>{
                {0xFF, 0xFF, 0}, {0, 0xFF, 0}, {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 0xFF, 0}, {1, 0, 0}}));
  const auto set = sent(k.d, kRgbEffects, 1);
  // The payload is the cluster, the effect index and the colour, then zeros except for byte 12,
  // which must be 1.
  Bytes expected{0x00, 0x02, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(set.at(0), expected);
  EXPECT_EQ(k.d.device->cluster_effects(),
            (std::map<std::uint8_t, emu::ClusterEffect>{{0, {2, {0x12, 0x34, 0x56}}}, {1, {0, {0x12, 0x34, 0x56}}}}));
  // Success leaves control taken: the bytes are put back only after a failure.
  EXPECT_EQ(k.d.device->rgb_control(), (std::array<std::uint8_t, 2>{0x03, 0x05}));
  EXPECT_EQ(cap.count(kRestoreWarning), 0u);
}

// Bit 0 is set with an OR, so 0x03 stays 0x03, and the second byte is passed on as it was read.
// Adding 1 or toggling the bit would pass the test above but fail here.
TEST(RgbEffects, ControlByteAlreadyTakenIsSentUnchanged) {
  Lit k(rgb_keyboard({{0x0001}}, {0x03, 0x00}));
  ASSERT_TRUE(k.run().has_value());
  EXPECT_EQ(writes(k).at(0), (Bytes{5, 0x01, 0x03, 0x00}));
}

// The search covers the clusters before control is taken, and the first one without a static
// effect ends it. That is why a bad first cluster costs one cluster-info request and a bad second
// one costs two, and why a usable first cluster is not painted on its own.
TEST(RgbEffects, NoUsableStaticEffectTouchesNoControl) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint16_t>> clusters;
    bool short_replies;
    std::size_t cluster_infos;  // cluster-info requests sent
  };
  const Case cases[] = {
      {"no clusters", {}, false, 0},
      {"cluster without effects", {{}}, false, 1},
      {"first cluster without static", {{0x0002}, {0x0001}}, false, 1},
      {"second cluster without static", {{0x0001}, {0x0002}}, false, 2},
      // A short reply's missing bytes read as 0: no effect count, no id low byte.
      {"short replies", {{0x0001}}, true, 1},
  };
  for (const auto& c : cases) {
    auto spec = rgb_keyboard(c.clusters);
    spec.short_replies = c.short_replies;
    Lit k(spec);
    auto done = k.run();
    ASSERT_FALSE(done.has_value()) << c.name;
    // The chain went on and found no per-key lighting either.
    EXPECT_EQ(done.error(), DeviceError(E::FeatureUnsupported{kPerKeyLighting})) << c.name;
    EXPECT_TRUE(writes(k).empty()) << c.name;
    // Stricter than the check before it: function 5 was not sent with any first parameter, so the
    // control bytes were not even read.
    EXPECT_TRUE(sent(k.d, kRgbEffects, 5).empty()) << c.name;
    std::size_t infos = 0;
    // A cluster-info request has a cluster number first and 0xFF second. The device-wide request
    // has 0xFF in both places and an effect request has the effect index second, so neither is
    // counted.
    for (const auto& p : sent3(k.d, kRgbEffects, 0)) infos += p[0] != 0xFF && p[1] == 0xFF;
    EXPECT_EQ(infos, c.cluster_infos) << c.name;
  }
}

// The first error is the one returned, whatever becomes of the restore. The warning appears only
// if the restore fails too, and then carries both errors.
TEST(RgbEffects, FailedApplyRestoresTheControlState) {
  struct Case {
    const char* name;
    std::function<void(Lit&)> arrange;
    DeviceError expected;
    std::vector<Bytes> writes;
    std::optional<std::pair<std::string, std::string>> warning;  // error, restore_error
  };
  const auto drop = [](Lit& k, std::uint8_t fn, std::optional<std::uint8_t> p0 = std::nullopt) {
    emu::Fault f;
    f.kind = emu::Fault::Kind::Drop;
    f.match = k.d.device->match(kRgbEffects, fn, p0);
    k.d.device->add_fault(f);
  };
  const Bytes take{5, 0x01, 0x03, 0x05};
  const Bytes paint{1, 0x00, 0x00, 0x12};
  // The original bytes 0x02 and 0x05 go back, not the taken ones with some default.
  const Bytes restore{5, 0x01, 0x02, 0x05};
  const std::string timeout = "RequestTimedOut { operation: Lighting }";
  const Case cases[] = {
      {"refused effect",
       [](Lit& k) {
         emu::Fault f;
         f.kind = emu::Fault::Kind::RefuseV20;
         f.match = k.d.device->match(kRgbEffects, 1);
         f.code = emu::err20::kInvalidArgument;
         k.d.device->add_fault(f);
       },
       E::HidppFeature{DeviceOperation::Lighting, kRgbEffects, ErrorCode::InvalidArgument},
       {take, paint, restore},
       std::nullopt},
      {"effect and restore time out",
       [&](Lit& k) {
         drop(k, 1);
         // The drop on function 5 is added only once the effect write arrives. Added at the start,
         // it would swallow the write that takes control, and the path would fail before there was
         // anything to restore.
         k.when(kRgbEffects, 1, [&k, &drop] { drop(k, 5, 0x01); });
       },
       E::RequestTimedOut{DeviceOperation::Lighting},
       {take, paint, restore},
       std::pair{timeout, timeout}},
      {"suspended after taking control",
       [](Lit& k) { k.when(kRgbEffects, 5, [&k] { k.suspend(); }, 0x01); },
       E::DeviceNotFound{},
       {take},
       std::pair{std::string("DeviceNotFound"), std::string("DeviceNotFound")}},
      // The last write lands, the check after it fails, and the restore
      // still goes out.
      {"abandoned during the last write",
       [](Lit& k) { k.when(kRgbEffects, 1, [&k] { k.abandoned->store(true); }); },
       E::RequestTimedOut{DeviceOperation::Lighting},
       {take, paint, restore},
       std::nullopt},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    hidpp::testing::RigOptions fast;
    // Dropped requests have to run into their timeout, so short timings keep the test quick.
    fast.timings = hidpp::testing::short_timings();
    Lit k(rgb_keyboard({{0x0001}}), fast);
    c.arrange(k);
    auto done = k.run();
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), c.expected) << c.name;
    EXPECT_EQ(writes(k), c.writes) << c.name;
    const auto warnings = cap.find(kRestoreWarning, kTarget);
    // No warning means the restore worked, so the device must hold its original control bytes
    // again.
    if (!c.warning) {
      EXPECT_TRUE(warnings.empty()) << c.name;
      EXPECT_EQ(k.d.device->rgb_control(), (std::array<std::uint8_t, 2>{0x02, 0x05})) << c.name;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(field(warnings[0], "index"), "255") << c.name;
    EXPECT_EQ(field(warnings[0], "error"), c.warning->first) << c.name;
    EXPECT_EQ(field(warnings[0], "restore_error"), c.warning->second) << c.name;
  }
}

}  // namespace
}  // namespace quillfen::device::write::lighting::rgb
