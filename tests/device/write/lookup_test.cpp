/*
 * Checks how a device feature is found and stored, and how HID++ failures turn into DeviceError
 * values. The mapping tests call the mapping functions directly, while the lookup tests open an
 * emulated device, run a lookup against it and then inspect both the requests it received and the
 * handle table. Faults and a sleeping device supply the failures. Requests are cleared after open
 * wherever they are counted, because opening the device sends some of its own.
 */
#include "device/write/lookup.hpp"

#include "device/write/dpi.hpp"
#include "device/write/fixture.hpp"

namespace quillfen::device::write::testing {
namespace {

using hidpp::feature::FeatureId;
using hidpp::v20::ErrorCode;
using E = DeviceError;

// Minimal feature type for lookup_feature: it just keeps the handle it is built from, so a test
// can read back the resolved index.
struct Probe {
  hidpp::feature::FeatureHandle handle;
  explicit Probe(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};

TEST(MapHidppError, EachKindBecomesItsDeviceError) {
  struct Case {
    const char* name;
    hidpp::Error error;
    DeviceError expected;
  };
  // A channel error keeps just its text, so the operation and feature passed in are lost. A
  // refusal or an undecodable reply keeps both, and a refusal also keeps the device's error code.
  Case cases[] = {
      {"timeout", hidpp::Error::channel(hidpp::channel::Error::timeout()), E::Hidpp{"Timeout"}},
      {"no response", hidpp::Error::channel(hidpp::channel::Error::no_response()), E::Hidpp{"NoResponse"}},
      {"bad length", hidpp::Error::channel(hidpp::channel::Error::invalid_raw_report_length(3)),
       E::Hidpp{"InvalidRawReportLength(3)"}},
      {"refused", hidpp::Error::feature(ErrorCode::InvalidArgument),
       E::HidppFeature{DeviceOperation::WriteDpi, 0x2201, ErrorCode::InvalidArgument}},
      {"undecodable", hidpp::Error::unsupported_response(), E::UnsupportedResponse{DeviceOperation::WriteDpi, 0x2201}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_hidpp_error(c.error, DeviceOperation::WriteDpi, FeatureId::AdjustableDpi), c.expected) << c.name;
  }
  EXPECT_EQ(map_hidpp_error(hidpp::Error::feature(ErrorCode::InvalidArgument), DeviceOperation::WriteDpi,
                            FeatureId::AdjustableDpi)
                .to_string(),
            "HID++ feature error during WriteDpi for feature 0x2201: InvalidArgument");
}

TEST(MapDpiListError, RefusalsAndUndecodableListsMeanNoDpiSupport) {
  struct Case {
    const char* name;
    hidpp::Error error;
    DeviceError expected;
  };
  // The first three rows mean the device cannot give a DPI list, so they become
  // FeatureUnsupported. Busy and a timeout say nothing about support and must stay ordinary
  // errors, or a passing fault would look like a missing feature.
  Case cases[] = {
      {"invalid function", hidpp::Error::feature(ErrorCode::InvalidFunctionId), E::FeatureUnsupported{0x2202}},
      {"unsupported", hidpp::Error::feature(ErrorCode::Unsupported), E::FeatureUnsupported{0x2202}},
      {"undecodable", hidpp::Error::unsupported_response(), E::FeatureUnsupported{0x2202}},
      {"busy", hidpp::Error::feature(ErrorCode::Busy),
       E::HidppFeature{DeviceOperation::ReadDpiCapabilities, 0x2202, ErrorCode::Busy}},
      {"timeout", hidpp::Error::channel(hidpp::channel::Error::timeout()), E::Hidpp{"Timeout"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dpi::map_dpi_list_error(FeatureId::ExtendedAdjustableDpi, c.error), c.expected) << c.name;
  }
}

TEST(LookupFeature, AbsentFeatureStoresNothing) {
  Direct d(spec_with({emu::feature::kHiResWheel}));
  auto device = open(d);
  const auto before = device.feature_count();
  auto got = d.run(lookup_feature<Probe>(device, FeatureId::FnInversionForMultiHostDevices));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DeviceError(E::FeatureUnsupported{0x40A3}));
  EXPECT_EQ(got.error().to_string(), "device does not expose HID++ feature 0x40a3");
  // An unchanged count together with the null lookup below shows that a failed lookup leaves no
  // entry behind, not even an empty one.
  EXPECT_EQ(device.feature_count(), before);
  EXPECT_EQ(device.feature<Probe>(), nullptr);
}

TEST(LookupFeature, AsksEveryTimeAndReplacesTheStoredHandle) {
  Direct d(spec_with({emu::feature::kHiResWheel}));
  auto device = open(d);
  d.device->clear_requests();
  auto first = d.run(lookup_feature<Probe>(device, FeatureId::HiResWheel));
  auto second = d.run(lookup_feature<Probe>(device, FeatureId::HiResWheel));
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Function 0 of the root feature is the index lookup. Two requests for two calls show that the
  // stored handle is not used as a cache.
  EXPECT_EQ(sent(d, emu::feature::kRoot, 0).size(), 2u);
  EXPECT_EQ((*second)->handle.feature_index, d.index(emu::feature::kHiResWheel));
  // The later handle is the stored one; the earlier is released by the table.
  EXPECT_EQ(device.feature<Probe>(), *second);
  // A count of one means the table dropped its reference when the second handle replaced the
  // first, leaving this test as the sole owner.
  EXPECT_EQ(first->use_count(), 1);
}

TEST(InstallFeatureHandle, ReplacesTheHostsInfoHandleWithoutAsking) {
  Direct d(spec_with({emu::feature::kHostsInfo}));
  auto device = open(d);
  d.device->clear_requests();
  // The first index is arbitrary and is not checked against the device. The second is the real
  // one, so the assertions below can tell the two handles apart.
  auto first = install_feature_handle(device, 4);
  auto second = install_feature_handle(device, d.index(emu::feature::kHostsInfo));
  EXPECT_TRUE(d.device->requests().empty());
  EXPECT_EQ(second->handle.feature_index, d.index(emu::feature::kHostsInfo));
  EXPECT_EQ(second->handle.device_index, 0xFF);
  EXPECT_EQ(device.feature<HostsInfoHandle>(), second);
  EXPECT_EQ(first.use_count(), 1);
}

TEST(LookupFeature, FailedGetFeatureIsMappedWithResolveFeature) {
  hidpp::testing::RigOptions options;
  options.timings = hidpp::testing::short_timings();
  Direct d(spec_with({emu::feature::kHiResWheel}), options);
  auto device = open(d);

  refuse(d, emu::feature::kRoot, 0, emu::err20::kLogitechInternal);
  auto refused = d.run(lookup_feature<Probe>(device, FeatureId::HiResWheel));
  ASSERT_FALSE(refused.has_value());
  // The error names the feature being looked up, 0x2121, and not the root feature that actually
  // refused the request.
  EXPECT_EQ(refused.error(), feature_error(DeviceOperation::ResolveFeature, 0x2121, ErrorCode::LogitechInternal));

  emu::Fault drop;
  drop.match = d.device->match(emu::feature::kRoot, 0);
  drop.count = -1;
  d.device->add_fault(drop);
  auto timed_out = d.run(lookup_feature<Probe>(device, FeatureId::HiResWheel));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), DeviceError(E::Hidpp{"Timeout"}));
}

TEST(OpenDevice, AnUnansweredProbeIsUnreachable) {
  hidpp::testing::RigOptions options;
  options.timings = hidpp::testing::short_timings();
  Direct d(spec_with({}), options);
  // A sleeping device does not answer, so the opening probe times out. Unlike the lookup above,
  // which reports Timeout, opening turns this silence into DeviceUnreachable with the index that
  // was tried.
  d.device->sleep();
  auto got = d.run(open_device(d.rig.channel, 0xFF));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DeviceError(E::DeviceUnreachable{0xFF}));
}

// Bolt and Unifying routes address the device by its receiver slot. Direct and raw HID routes have
// no slot and use 0xFF.
TEST(RouteDeviceIndex, SlotBehindAReceiverElse0xFF) {
  using R = core::hid::route::DeviceRoute;
  EXPECT_EQ(device_index(R{R::Bolt{"ABCD", 3}}), 3);
  EXPECT_EQ(device_index(R{R::Unifying{"ABCD", 5}}), 5);
  EXPECT_EQ(device_index(R{R::Direct{0x046D, 0xC33F}}), 0xFF);
  EXPECT_EQ(device_index(R{R::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "x"}}), 0xFF);
}

}  // namespace
}  // namespace quillfen::device::write::testing
