/*
 * Checks the path from raw HID nodes to published standalone lights. Nodes are filtered into
 * routes, the routes are checked for lights that cannot be told apart, and the result is merged
 * into a state kept between passes. That state is what lets a light survive a short absence: a
 * successful scan without it counts a miss, while a failed or ambiguous scan leaves the counts
 * alone.
 */
#include "agent_core/watchers/inventory/standalone.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace quillfen::agent_core::watchers::inventory {
namespace {

using device::inventory::InventorySnapshot;

// The default id is shared by every node built without one, so tests that need nodes to differ
// pass a serial or an id of their own.
hid::HidDeviceInfo litra(std::uint16_t pid, std::optional<std::string> serial, std::string id = "DevPath(\"/x\")",
                         std::uint16_t page = 0xFF43) {
  hid::HidDeviceInfo n;
  n.id = std::move(id);
  n.name = "Litra Glow";
  n.manufacturer = "Logitech";
  n.serial_number = std::move(serial);
  n.vendor_id = 0x046D;
  n.product_id = pid;
  n.usage_page = page;
  n.usage_id = 0x0202;
  return n;
}

TEST(CollectLitraRoutes, PicksLitraNodesOnly) {
  auto mouse = litra(0xC900, "X");
  mouse.usage_page = 0xFF00;
  auto other_vendor = litra(0xC900, "Y");
  other_vendor.vendor_id = 0x1234;
  // Three nodes must drop out, each for a different field: the usage page, the product id 0xC902
  // and the vendor id. The two left keep their input order.
  auto out = collect_litra_routes({mouse, litra(0xC902, "Z"), other_vendor, litra(0xC901, "AB12cd"),
                                   litra(0xC900, std::nullopt, "DevPath(\"/sys/h7\")")});
  ASSERT_EQ(out.size(), 2u);
  const auto& a = out[0];
  // The serial is lowercased for the identity, and so for the key, but `serial_number` keeps its
  // original case.
  EXPECT_EQ(a.route.identity, "serial:ab12cd");
  EXPECT_EQ(standalone_key(a), "046d:c901:ff43:0202:serial:ab12cd");
  EXPECT_EQ(a.registry_model_id, "8c901");
  EXPECT_EQ(a.driver_id, "litra");
  EXPECT_EQ(a.kind, core::config::DeviceKind::Light);
  EXPECT_TRUE(a.online);
  EXPECT_EQ(a.node_text, "Logitech");
  EXPECT_EQ(a.serial_number, "AB12cd");
  ASSERT_TRUE(a.light_capabilities);
  EXPECT_TRUE(a.light_capabilities->power);
  EXPECT_EQ(a.light_capabilities->brightness->min(), 20);
  EXPECT_EQ(a.light_capabilities->brightness->max(), 250);
  EXPECT_EQ(a.light_capabilities->temperature->step(), 100);
  EXPECT_EQ(a.light_capabilities->temperature->unit(), core::config::LightUnit::Kelvin);
  EXPECT_FALSE(a.light_capabilities->color);
  EXPECT_FALSE(a.capabilities);
  // Without a serial the identity falls back to the node id, whose case is kept.
  EXPECT_EQ(out[1].route.identity, "id:DevPath(\"/sys/h7\")");
  EXPECT_EQ(out[1].registry_model_id, "8c900");
}

TEST(RawAmbiguity, SameModelNeedsDistinctSerials) {
  struct Case {
    std::string name;
    std::vector<hid::HidDeviceInfo> nodes;
    bool ambiguous;
  };
  // Serials matter only when two nodes share a model. Then both need one and the two must differ,
  // so a single missing serial is enough to make the pair ambiguous.
  const std::vector<Case> cases{
      {"distinct serials", {litra(0xC900, "0001"), litra(0xC900, "0002")}, false},
      {"one without a serial", {litra(0xC900, "0001"), litra(0xC900, std::nullopt)}, true},
      {"the same serial", {litra(0xC900, "0001"), litra(0xC900, "0001")}, true},
      {"different models", {litra(0xC900, std::nullopt), litra(0xC901, std::nullopt, "DevPath(\"/y\")")}, false},
      {"one alone without a serial", {litra(0xC900, std::nullopt)}, false},
  };
  for (const auto& c : cases) {
    auto r = check_raw_ambiguity(collect_litra_routes(c.nodes));
    EXPECT_EQ(!r.has_value(), c.ambiguous) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().debug(), "AmbiguousRawDevice");
    }
  }
}

class Reconcile : public ::testing::Test {
 protected:
  // Both outlive a single `run`, so consecutive calls in a test act as consecutive passes and
  // misses add up.
  StandaloneState state;
  bool published = false;

  InventorySnapshot run(const std::vector<hid::HidDeviceInfo>& nodes) {
    return reconcile_standalone(state, published, {}, check_raw_ambiguity(collect_litra_routes(nodes)), false);
  }
};

TEST_F(Reconcile, MissingLightIsKeptTwiceThenDropped) {
  auto a = litra(0xC900, "0001");
  auto b = litra(0xC900, "0002");
  run({b, a});
  EXPECT_TRUE(published);
  auto snap = run({a, b});
  ASSERT_EQ(snap.standalone_devices.size(), 2u);
  EXPECT_EQ(snap.standalone_devices[0].route.identity, "serial:0001");  // key order, whatever the node order
  // First miss for `b`: it stays listed, but offline. Key order puts it at index 1, after serial
  // 0001.
  snap = run({a});
  ASSERT_EQ(snap.standalone_devices.size(), 2u);
  EXPECT_FALSE(snap.standalone_devices[1].online);
  EXPECT_TRUE(any_missing(state));
  // A failed raw enumeration freezes the state.
  log::ScopedCapture capture;
  snap = reconcile_standalone(state, published, {}, std::unexpected(RawEnumerateError{hid::transport::Error::message("EIO")}),
                              true);
  EXPECT_TRUE(snap.open_failed);
  EXPECT_EQ(snap.standalone_devices.size(), 2u);
  // Still 1: the failed scan says nothing about whether `b` is present, so it must not bring its
  // removal closer.
  EXPECT_EQ(state.at(standalone_key(collect_litra_routes({b})[0])).misses, 1);
  auto warns = capture.find("standalone enumerate failed during reconciliation — keeping last raw snapshot", kTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(log::to_text(*warns[0].field("error")), "Hid(Message(\"EIO\"))");
  // Second miss, still listed. The next run is the third and removes the entry, which also leaves
  // nothing missing.
  snap = run({a});
  EXPECT_EQ(snap.standalone_devices.size(), 2u);
  snap = run({a});
  ASSERT_EQ(snap.standalone_devices.size(), 1u);
  EXPECT_FALSE(any_missing(state));
}

TEST_F(Reconcile, LightBackBeforeTheThirdMissIsFresh) {
  auto a = litra(0xC900, "0001");
  run({a});
  // An empty but successful scan counts as a miss, unlike an error.
  run({});
  auto snap = run({a});
  ASSERT_EQ(snap.standalone_devices.size(), 1u);
  EXPECT_TRUE(snap.standalone_devices[0].online);
  EXPECT_FALSE(any_missing(state));
}

TEST_F(Reconcile, AmbiguousResultKeepsTheLastList) {
  run({litra(0xC900, "0001")});
  // The node without a serial makes the whole scan ambiguous, so it is not added, and the known
  // light stays online with no miss counted.
  auto snap = run({litra(0xC900, "0001"), litra(0xC900, std::nullopt)});
  ASSERT_EQ(snap.standalone_devices.size(), 1u);
  EXPECT_TRUE(snap.standalone_devices[0].online);
  EXPECT_FALSE(any_missing(state));
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::inventory
