/*
 * Checks how a route is matched against a HID node and how a route is turned into a model. The
 * nodes are plain structs filled in by hand, so no device is opened. The identity in the raw route
 * is derived from the very node it is compared with, so a changed serial number shows up as a
 * changed identity.
 */
#include "device/channel/raw_route.hpp"

#include <gtest/gtest.h>

#include "device/inventory/standalone.hpp"

namespace quillfen::device::channel::raw_route {
namespace {

using Route = core::hid::route::DeviceRoute;

TEST(LitraRoute, MatchesOnlyTheSameNode) {
  hid::HidDeviceInfo node;
  node.id = "DevPath(\"/sys/devices/litra\")";
  node.serial_number = "2219AB";
  node.vendor_id = 0x046D;
  node.product_id = 0xC900;
  node.usage_page = 0xFF43;
  node.usage_id = 0x0202;
  const auto identity = inventory::standalone::raw_identity(node);
  // Each copy changes one field of the node, so a failing row names the field that the match
  // overlooked.
  auto other_usage = node;
  other_usage.usage_id = 0x0201;
  auto other_serial = node;
  other_serial.serial_number = "9999";

  struct Case {
    const char* name;
    Route route;
    const hid::HidDeviceInfo* node;
    bool matches;
  };
  // A raw route carries usage page, usage and identity besides the ids. A direct route has just
  // vendor and product, which is why it also matches this node below.
  const Route raw{Route::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, identity}};
  const Case cases[] = {
      {"same node", raw, &node, true},
      {"other usage", raw, &other_usage, false},
      {"other identity", raw, &other_serial, false},
      {"other product", Route{Route::RawHid{0x046D, 0xC901, 0xFF43, 0x0202, identity}}, &node, false},
      {"direct same ids", Route{Route::Direct{0x046D, 0xC900}}, &node, true},
      {"direct other product", Route{Route::Direct{0x046D, 0xC901}}, &node, false},
      {"bolt", Route{Route::Bolt{"ABCD", 1}}, &node, false},
      {"unifying", Route{Route::Unifying{"ABCD", 1}}, &node, false},
  };
  for (const auto& c : cases) EXPECT_EQ(route_matches_node(c.route, *c.node), c.matches) << c.name;
}

TEST(LitraRoute, Models) {
  const auto model = model_of(Route{Route::RawHid{0x046D, 0xC901, 0xFF43, 0x0202, "id:x"}});
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->model, 1);
  // The last four characters are the product id in lower-case hex: 0xC901 ends up in "8c901".
  EXPECT_EQ(model->model_id, "8c901");
  // Another product, another usage page and a direct route each yield no model rather than a
  // default one.
  EXPECT_FALSE(model_of(Route{Route::RawHid{0x046D, 0xC902, 0xFF43, 0x0202, "id:x"}}));
  EXPECT_FALSE(model_of(Route{Route::RawHid{0x046D, 0xC900, 0xFF00, 0x0202, "id:x"}}));
  EXPECT_FALSE(model_of(Route{Route::Direct{0x046D, 0xC900}}));
}

}  // namespace
}  // namespace quillfen::device::channel::raw_route
