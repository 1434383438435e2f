/*
 * Checks how a feature id becomes something usable: the root feature turns an id into a device's
 * own index, the feature set lists ids by index, and the feature table builds an object where it
 * has a factory for that version. Scripted replies copy the request header so the channel can
 * match the two. One test injects replies by hand to control when they arrive. The last test joins
 * the steps on an emulated device, where the feature set's index must be looked up before the walk
 * can start.
 */
#include <gtest/gtest.h>

#include <set>

#include "hidpp/channel/internals.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/feature_set.hpp"
#include "hidpp/feature/root.hpp"
#include "kit/emulator/hidpp_device.hpp"
#include "support.hpp"

namespace quillfen::hidpp::feature {
namespace {

using namespace std::chrono_literals;
using namespace quillfen::hidpp::testing;

TEST(FeatureTable, HoldsTheKnownFeaturesOnce) {
  const auto entries = FeatureTable::entries();
  ASSERT_EQ(entries.size(), 112u);
  EXPECT_EQ(entries.front().name, "Root");
  EXPECT_EQ(entries.back().name, "HeadsetOut");
  EXPECT_EQ(to_u16(entries.back().id), 0x8320);
  std::set<std::uint16_t> ids;
  std::size_t with_factory = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ids.insert(to_u16(entries[i].id));
    if (i) {
      // Strictly rising ids also rule out duplicates; the first entry has nothing to compare with.
      EXPECT_LT(to_u16(entries[i - 1].id), to_u16(entries[i].id));
    }
    EXPECT_LE(entries[i].factories.size(), 1u);
    with_factory += entries[i].factories.size();
    EXPECT_EQ(FeatureTable::get(entries[i].id), &entries[i]);
  }
  EXPECT_EQ(ids.size(), 112u);
  EXPECT_EQ(with_factory, 46u);
}

TEST(FeatureTable, LookupsAndMinimumVersions) {
  struct Case {
    std::uint16_t id;
    const char* name;  // null: unknown id
    std::uint8_t version;
    std::size_t applicable;
  };
  // Several rows sit on either side of a minimum version: HostsInfo has no usable factory at 1 and
  // one at 2. HighResolutionScrolling is known yet builds nothing even at version 5, which differs
  // from 0x1234, where the lookup itself returns null.
  const Case cases[] = {
      {0x2201, "AdjustableDpi", 0, 1},
      {0x2120, "HighResolutionScrolling", 5, 0},
      {0x1234, nullptr, 0, 0},
      {0x1815, "HostsInfo", 1, 0},
      {0x1815, "HostsInfo", 2, 1},
      {0x1982, "Backlight2", 2, 0},
      {0x1982, "Backlight2", 3, 1},
      {0x8310, "Equalizer", 1, 0},
      {0x8310, "Equalizer", 2, 1},
      {0x4531, "MultiPlatform", 0, 0},
      {0x4531, "MultiPlatform", 1, 1},
      {0x8040, "BrightnessControl", 0, 0},
      {0x8090, "ModeStatus", 1, 1},
      {0x8300, "Sidetone", 0, 0},
      {0x1D4B, "WirelessDeviceStatus", 0, 1},
  };
  for (const auto& c : cases) {
    const auto* entry = FeatureTable::get(c.id);
    if (!c.name) {
      EXPECT_EQ(entry, nullptr) << c.id;
      continue;
    }
    ASSERT_NE(entry, nullptr) << c.id;
    EXPECT_EQ(entry->name, c.name);
    // The cast prints the version as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(factories_for(*entry, c.version).size(), c.applicable) << c.name << " v" << int(c.version);
  }
}

TEST(FeatureTable, RootObjectAlwaysSitsAtIndexZero) {
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  // Index 7 is passed and ignored: root is reached at index 0, because it is what finds the other
  // indexes.
  auto objects = build_feature_objects(rig.channel, 0x02, 0x0000, 0, 7);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].type, std::type_index(typeid(root::Root)));
  const auto root = std::static_pointer_cast<root::Root>(objects[0].object);
  EXPECT_EQ(root->handle.feature_index, 0);
  EXPECT_EQ(root->handle.device_index, 0x02);

  auto set = build_feature_objects(rig.channel, 0x02, 0x0001, 0, 1);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(std::static_pointer_cast<feature_set::FeatureSet>(set[0].object)->handle.feature_index, 1);
  EXPECT_TRUE(build_feature_objects(rig.channel, 0x02, 0x1234, 9, 3).empty());
}

// Answers every request with its header and these parameters.
ScriptedModel::Script answer_params(std::vector<std::uint8_t> params, bool long_reply = true) {
  return [=](std::span<const std::uint8_t> req, std::vector<emu::Outgoing>& out) {
    emu::Report r(long_reply ? 20 : 7, 0);
    r[0] = long_reply ? 0x11 : 0x10;
    // Device index, feature index and function byte are taken from the request; without them the
    // reply would not match it.
    std::copy(req.begin() + 1, req.begin() + 4, r.begin() + 1);
    for (std::size_t i = 0; i < params.size() && 4 + i < r.size(); ++i) r[4 + i] = params[i];
    out.push_back({r, emu::Millis{0}});
  };
}

TEST(RootFeature, GetFeatureDecodesTheLookup) {
  struct Case {
    std::vector<std::uint8_t> params;
    std::optional<FeatureLookup> expected;
  };
  // Index 0 is root's own, so a reply of 0 means the device lacks the feature, whatever the other
  // two bytes hold. That is an empty result, not an error.
  const Case cases[] = {
      {{0x0E, 0x00, 0x01}, FeatureLookup{14, 0, 1}},
      {{0x00, 0x40, 0x03}, std::nullopt},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto rig = make_rig(std::make_shared<ScriptedModel>(answer_params(c.params)));
    auto got = run(io, root::get_feature(FeatureHandle{rig.channel, 0xFF, 0}, FeatureId::ExtendedAdjustableDpi));
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, c.expected);
    const auto sent = rig.node->received().at(0);
    // A short report to device 0xFF, feature index 0, function 0 with software id 2, then the id
    // 0x2202 in big-endian order and a zero.
    EXPECT_EQ((std::vector<std::uint8_t>(sent.begin(), sent.end())),
              (std::vector<std::uint8_t>{0x10, 0xFF, 0x00, 0x02, 0x22, 0x02, 0x00}));
  }
}

TEST(RootFeature, ProtocolVersionEchoesThePing) {
  asio::io_context io;
  auto rig = make_rig(std::make_shared<ScriptedModel>(answer_params({4, 2, 0x5A})));
  auto got = run(io, root::get_protocol_version(FeatureHandle{rig.channel, 0x01, 0}, 0x5A));
  ASSERT_TRUE(got) << got.error().debug();
  // Only the echoed third parameter is returned; the 4 and 2 before it are not part of this
  // result.
  EXPECT_EQ(*got, 0x5A);
  EXPECT_EQ(rig.node->received().at(0)[3], 0x12);  // function 1, software id 2
  EXPECT_EQ(rig.node->received().at(0)[6], 0x5A);

  // An error reply puts 0xFF where the feature index would be, moves the request's feature index
  // and function byte along by one, and then gives the code, here 5.
  auto failing = make_rig(std::make_shared<ScriptedModel>([](std::span<const std::uint8_t> req, std::vector<emu::Outgoing>& out) {
    out.push_back({emu::long_report({0x11, req[1], 0xFF, req[2], req[3], 0x05}), emu::Millis{0}});
  }));
  auto err = run(io, root::get_protocol_version(FeatureHandle{failing.channel, 0x01, 0}, 0x5A));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().debug(), "Feature(LogitechInternal)");
}

TEST(FeatureSetFeature, FeatureIdDecodesLongAndShortReplies) {
  struct Case {
    bool long_reply;
    FeatureSetEntry expected;
  };
  // The version is the fourth parameter. The short reply has room for three, so the version reads
  // as 0 instead of 2.
  const Case cases[] = {{true, {0x2201, 0x00, 2}}, {false, {0x2201, 0x00, 0}}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto rig = make_rig(std::make_shared<ScriptedModel>(answer_params({0x22, 0x01, 0x00, 0x02}, c.long_reply)));
    auto got = run(io, feature_set::get_feature_id(FeatureHandle{rig.channel, 0xFF, 1}, 3));
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(rig.node->received().at(0)[4], 3);
  }
}

TEST(FeatureSetFeature, RetryAfterATimeoutInheritsTheLateReply) {
  // The device answers the first request late: the retry (identical and
  // idempotent) takes that reply instead of waiting for its own.
  Loop loop;
  RigOptions options;
  options.timings = short_timings();
  // Short timeouts make the first request fail quickly, while the long parking time keeps a
  // request that is still owed a reply on record during the test.
  options.timings.park_duration = 10s;
  // With no script the model stays silent, so the only replies are those injected below.
  auto model = std::make_shared<ScriptedModel>();
  auto rig = make_rig(model, options);
  const FeatureHandle set{rig.channel, 0xFF, 1};
  auto first = loop.spawn(feature_set::get_count(set));
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get().error().debug(), "Channel(Timeout)");

  auto retry = loop.spawn(feature_set::get_count(set));
  // The retry has to be sent before the late reply is injected, or no waiting request could take
  // it.
  ASSERT_TRUE(eventually([&] { return rig.node->received().size() == 2; }));
  EXPECT_EQ(channel::HidppChannel::Internals::pending(*rig.channel)->in_flight_count(), 1u);  // registered at once
  // Both requests have the same header, so nothing in this reply tells which one it answers.
  rig.node->inject(emu::long_report({0x11, 0xFF, 0x01, 0x02, 0x09}));          // the first request's late reply
  ASSERT_TRUE(ready(retry));
  auto count = retry.get();
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_EQ(*count, 9);
  // Its own reply, still owed, is swallowed as stale.
  ASSERT_EQ(channel::HidppChannel::Internals::pending(*rig.channel)->parked().size(), 1u);
  rig.node->inject(emu::long_report({0x11, 0xFF, 0x01, 0x02, 0x09}));
  ASSERT_TRUE(eventually([&] { return channel::HidppChannel::Internals::pending(*rig.channel)->parked().empty(); }));
}

TEST(FeatureLookupOnEmulatedDevice, FindsFeaturesAndEnumeratesTheTable) {
  asio::io_context io;
  emu::DeviceSpec spec;
  spec.features = {{emu::feature::kDeviceInformation, 2, 0}, {emu::feature::kAdjustableDpi, 0, 0},
                   {emu::feature::kHiResWheel, 1, 0}};
  auto device_model = emu::HidppDevice::direct(spec);
  auto rig = make_rig(device_model);
  auto device = run(io, device::Device::open(rig.channel, 0xFF));
  ASSERT_TRUE(device) << device.error().debug();
  EXPECT_EQ(device->protocol_version(), (std::pair<std::uint8_t, std::uint8_t>{4, 5}));

  const auto dpi = run(io, root::get_feature(device->root()->handle, FeatureId::AdjustableDpi));
  ASSERT_TRUE(dpi) << dpi.error().debug();
  // The outer result says whether the request worked, the inner optional whether the device has
  // the feature.
  ASSERT_TRUE(dpi->has_value());
  EXPECT_EQ((*dpi)->index, device_model->feature_index(emu::feature::kAdjustableDpi));
  const auto absent = run(io, root::get_feature(device->root()->handle, FeatureId::Crown));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // Walk the table through FeatureSet, as the inventory does.
  const auto set_index = run(io, root::get_feature(device->root()->handle, FeatureId::FeatureSet));
  ASSERT_TRUE(set_index && set_index->has_value());
  const FeatureHandle set{rig.channel, 0xFF, (*set_index)->index};
  const auto count = run(io, feature_set::get_count(set));
  ASSERT_TRUE(count) << count.error().debug();
  std::set<std::uint16_t> seen;
  for (std::uint8_t i = 1; i <= *count; ++i) {
    auto entry = run(io, feature_set::get_feature_id(set, i));
    ASSERT_TRUE(entry) << entry.error().debug();
    seen.insert(entry->feature_id);
    for (auto& object : build_feature_objects(rig.channel, 0xFF, entry->feature_id, entry->version, i))
      device->insert_feature(std::move(object));
  }
  EXPECT_TRUE(seen.contains(0x0003));
  EXPECT_TRUE(seen.contains(0x2201));
  EXPECT_TRUE(seen.contains(0x2121));
  EXPECT_NE(device->feature<feature_set::FeatureSet>(), nullptr);
  // The walk starts after index 0 and does not meet root, so this object was stored when the
  // device was opened.
  EXPECT_NE(device->feature<root::Root>(), nullptr);
}

}  // namespace
}  // namespace quillfen::hidpp::feature
