// Typed feature objects built by the feature table's factories, and their
// use through a device's type-keyed cache.
#include <gtest/gtest.h>

#include <set>

#include "direct.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/adjustable_dpi.hpp"
#include "hidpp/feature/feature_set.hpp"
#include "hidpp/feature/hires_wheel.hpp"
#include "hidpp/feature/objects.hpp"
#include "hidpp/feature/root.hpp"
#include "hidpp/feature/unified_battery.hpp"
#include "hidpp/feature/wireless_device_status.hpp"

namespace quillfen::hidpp::testing {
namespace {

namespace f = feature;

// The tests on this rig only build and inspect objects; none runs a request, so the model needs no
// script.
Rig silent_rig() { return make_rig(std::make_shared<ScriptedModel>()); }

TEST(FeatureObjects, EveryFactoryBuildsItsOwnKind) {
  Rig rig = silent_rig();
  std::set<std::type_index> kinds;
  std::size_t with_factory = 0;
  for (const auto& entry : f::FeatureTable::entries()) {
    // Version 0xFF passes every minimum version, so each entry that has a factory must produce
    // something here.
    auto objects = f::build_feature_objects(rig.channel, 2, f::to_u16(entry.id), 0xFF, 9);
    if (entry.factories.empty()) {
      EXPECT_TRUE(objects.empty()) << entry.name;
      continue;
    }
    ++with_factory;
    // These checks stop the test, because the code after them reads the first object.
    ASSERT_EQ(objects.size(), 1u) << entry.name;
    ASSERT_NE(objects[0].object, nullptr) << entry.name;
    kinds.insert(objects[0].type);
  }
  EXPECT_EQ(with_factory, 46u);
  // Equal counts prove that no two features build the same type. The device's cache is keyed by
  // type, so a shared one would be ambiguous.
  EXPECT_EQ(kinds.size(), 46u);
}

TEST(FeatureObjects, Shapes) {
  Rig rig = silent_rig();
  auto build = [&](f::FeatureId id) {
    auto objects = f::build_feature_objects(rig.channel, 2, f::to_u16(id), 0xFF, 9);
    // A fatal assertion cannot be used in a lambda that returns a value. If the list is empty,
    // at(0) throws and the test fails instead of reading past the end.
    EXPECT_EQ(objects.size(), 1u);
    return objects.at(0);
  };

  auto root = build(f::FeatureId::Root);
  // static_pointer_cast checks nothing at run time, so the type is asserted before each cast.
  ASSERT_EQ(root.type, std::type_index(typeid(f::root::Root)));
  EXPECT_EQ(std::static_pointer_cast<f::root::Root>(root.object)->handle.feature_index, 0);  // index 9 ignored

  auto dpi = build(f::FeatureId::AdjustableDpi);
  using Adj = f::PlainFeature<f::FeatureId::AdjustableDpi>;
  ASSERT_EQ(dpi.type, std::type_index(typeid(Adj)));
  // The pointer made by the cast is temporary; the reference stays valid because dpi.object still
  // holds the object.
  const auto& h = std::static_pointer_cast<Adj>(dpi.object)->handle;
  EXPECT_EQ(h.channel, rig.channel);
  EXPECT_EQ(h.device_index, 2);
  EXPECT_EQ(h.feature_index, 9);

  auto wheel = build(f::FeatureId::HiResWheel);
  ASSERT_EQ(wheel.type, std::type_index(typeid(f::hires_wheel::HiResWheelObservation)));
  auto obs = std::static_pointer_cast<f::hires_wheel::HiResWheelObservation>(wheel.object);
  EXPECT_EQ(obs->channel(), rig.channel);
  EXPECT_EQ(obs->device_index(), 2);
  EXPECT_EQ(obs->feature_index(), 9);
}

TEST(FeatureObjects, WirelessStatusObjectHoldsNoChannel) {
  Rig rig = silent_rig();
  // The channel's owner count shows who keeps it alive: building the wireless object leaves it
  // unchanged, while the battery object adds one for as long as battery is in scope.
  const long before = rig.channel.use_count();
  auto objects = f::build_feature_objects(rig.channel, 2, f::to_u16(f::FeatureId::WirelessDeviceStatus), 0, 4);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].type, std::type_index(typeid(f::wireless_device_status::WirelessStatusObservation)));
  EXPECT_EQ(rig.channel.use_count(), before);

  auto battery = f::build_feature_objects(rig.channel, 2, f::to_u16(f::FeatureId::UnifiedBattery), 0, 5);
  EXPECT_EQ(rig.channel.use_count(), before + 1);
}

TEST(FeatureObjects, MinimumVersions) {
  Rig rig = silent_rig();
  struct Case {
    f::FeatureId id;
    std::uint8_t too_old;  // 0xFF: none
    std::uint8_t enough;
  };
  // Each pair straddles a limit: HostsInfo builds nothing at version 1 and one object at version
  // 2. UnifiedBattery accepts version 0, so it has no older version to try.
  const Case cases[] = {{f::FeatureId::HostsInfo, 1, 2},     {f::FeatureId::Backlight2, 2, 3},
                        {f::FeatureId::Equalizer, 1, 2},     {f::FeatureId::MultiPlatform, 0, 1},
                        {f::FeatureId::BrightnessControl, 0, 1}, {f::FeatureId::ModeStatus, 0, 1},
                        {f::FeatureId::Sidetone, 0, 1},      {f::FeatureId::UnifiedBattery, 0xFF, 0}};
  for (const auto& c : cases) {
    if (c.too_old != 0xFF) {
      EXPECT_TRUE(f::build_feature_objects(rig.channel, 1, f::to_u16(c.id), c.too_old, 3).empty()) << f::to_u16(c.id);
    }
    EXPECT_EQ(f::build_feature_objects(rig.channel, 1, f::to_u16(c.id), c.enough, 3).size(), 1u) << f::to_u16(c.id);
  }
}

// The feature walk's way: enumerate through FeatureSet, build every object,
// keep them in the device by type; then fetch and use them by kind.
TEST(FeatureObjects, WalkedObjectsServeTheirKind) {
  auto spec = spec_with({emu::feature::kAdjustableDpi, emu::feature::kHiResWheel, emu::feature::kUnifiedBattery});
  spec.dpi_list = {400, 800};
  Direct d(spec);
  auto opened = d.run(device::Device::open(d.rig.channel, 0xFF));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  device::Device dev = std::move(*opened);

  const f::FeatureHandle set_handle{d.rig.channel, 0xFF, 1};
  auto count = d.run(f::feature_set::get_count(set_handle));
  ASSERT_TRUE(count.has_value());
  // Index 0 belongs to the root feature, so the walk starts at 1 and includes the last index,
  // count.
  for (std::uint8_t i = 1; i <= *count; ++i) {
    auto entry = d.run(f::feature_set::get_feature_id(set_handle, i));
    ASSERT_TRUE(entry.has_value());
    for (auto& object : f::build_feature_objects(d.rig.channel, 0xFF, entry->feature_id, entry->version, i))
      dev.insert_feature(std::move(object));
  }

  auto adj = dev.feature<f::PlainFeature<f::FeatureId::AdjustableDpi>>();
  ASSERT_NE(adj, nullptr);
  // The cached object is enough to send requests, since its handle carries the channel, device
  // index and feature index.
  auto list = d.run(f::adjustable_dpi::read_dpi_list(adj->handle));
  ASSERT_TRUE(list.has_value()) << list.error().debug();
  EXPECT_EQ(*list, (std::vector<std::uint16_t>{400, 800}));

  auto wheel = dev.feature<f::hires_wheel::HiResWheelObservation>();
  ASSERT_NE(wheel, nullptr);
  auto battery = dev.feature<f::unified_battery::UnifiedBatteryObservation>();
  ASSERT_NE(battery, nullptr);
  // Both receivers are created before the device notifies, so neither event can arrive with nobody
  // subscribed.
  auto wheel_rx = wheel->subscribe();
  auto battery_rx = battery->subscribe();

  d.device->notify(emu::feature::kHiResWheel, 0, {0x13, 0xFF, 0xFE});
  // The state is set before it is sent, so the report carries 55, level 4 and status 1.
  d.device->set_battery(emu::Battery{55, 0x04, 1});
  d.device->notify_battery();

  // Each receiver is read once first, so the final checks look for a second, misrouted event.
  auto w = next_event(wheel_rx);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, (f::hires_wheel::HiResWheelEvent{f::hires_wheel::HiResWheelEvent::WheelMovement{1, 3, 0xFFFE}}));
  auto b = next_event(battery_rx);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (f::unified_battery::UnifiedBatteryEvent{4, 1, 55}));
  // Each listener saw only its own feature's report.
  EXPECT_EQ(wheel_rx.try_recv().error(), rt::TryRecvError::Empty);
  EXPECT_EQ(battery_rx.try_recv().error(), rt::TryRecvError::Empty);
}

}  // namespace
}  // namespace quillfen::hidpp::testing
