/*
 * Reads and writes the pointer resolution through whichever of two DPI features the device has.
 * resolve_feature() picks the feature and wraps its handle in a DpiFeature; reading, writing and
 * listing then branch on that variant. The inner helpers pass on raw hidpp errors, and
 * write_dpi_verified() and read_dpi_capabilities(), which know the operation, map them to
 * DeviceError. A capability read brings either list format to flat values before normalizing them.
 */
#include "device/write/dpi.hpp"

#include "core/hid/dpi.hpp"
#include "device/write/lookup.hpp"
#include "hidpp/feature/adjustable_dpi.hpp"
#include "log/log.hpp"

namespace quillfen::device::write::dpi {

namespace adj = hidpp::feature::adjustable_dpi;
namespace ext = hidpp::feature::extended_dpi;
using hidpp::feature::FeatureId;

namespace {

asio::awaitable<std::expected<std::uint8_t, hidpp::Error>> sensor_count(const DpiFeature& feature) {
  if (std::holds_alternative<DpiFeature::Adjustable>(feature.value))
    co_return co_await adj::get_sensor_count(feature.handle());
  co_return co_await ext::get_sensor_count(feature.handle());
}

}  // namespace

ExtendedHandle::ExtendedHandle(hidpp::feature::FeatureHandle h)
    : handle(std::move(h)),
      events(ext::observe_dpi_events(handle.channel, handle.device_index, handle.feature_index)) {}

// Returns a reference into the object the variant's shared pointer owns, so it holds only while
// the DpiFeature or another owner keeps that object alive.
const hidpp::feature::FeatureHandle& DpiFeature::handle() const {
  if (const auto* a = std::get_if<Adjustable>(&value)) return a->handle->handle;
  return std::get<Extended>(value).handle->handle;
}

asio::awaitable<std::expected<std::optional<std::uint8_t>, DeviceError>> find_feature_index(
    hidpp::device::Device& device, FeatureId feature) {
  co_return co_await ask_feature_index(device, feature);
}

// AdjustableDpi is asked for first, so a device that has both features is driven through it;
// ExtendedAdjustableDpi is queried only when the first has no index. A failed query ends the
// search, as it does not tell whether the feature exists.
asio::awaitable<std::expected<DpiFeature, DeviceError>> resolve_feature(hidpp::device::Device& device) {
  auto adjustable = co_await find_feature_index(device, FeatureId::AdjustableDpi);
  if (!adjustable) co_return std::unexpected(std::move(adjustable.error()));
  const hidpp::feature::FeatureHandle base{device.channel(), device.device_index(), 0};
  if (*adjustable) {
    auto h = base;
    h.feature_index = **adjustable;
    auto handle = std::make_shared<AdjustableHandle>(h);
    device.replace_feature({std::type_index(typeid(AdjustableHandle)), handle});
    co_return DpiFeature{DpiFeature::Adjustable{handle}};
  }
  auto extended = co_await find_feature_index(device, FeatureId::ExtendedAdjustableDpi);
  if (!extended) co_return std::unexpected(std::move(extended.error()));
  // With neither feature present, the error names AdjustableDpi, the first one asked for.
  if (!*extended) co_return std::unexpected(feature_unsupported(FeatureId::AdjustableDpi));
  auto h = base;
  h.feature_index = **extended;
  auto handle = std::make_shared<ExtendedHandle>(h);
  device.replace_feature({std::type_index(typeid(ExtendedHandle)), handle});
  co_return DpiFeature{DpiFeature::Extended{handle}};
}

asio::awaitable<std::expected<std::uint16_t, hidpp::Error>> read_current_dpi(hidpp::device::Device& /*device*/,
                                                                             const DpiFeature& feature) {
  if (std::holds_alternative<DpiFeature::Adjustable>(feature.value)) {
    co_return co_await adj::get_sensor_dpi(feature.handle());
  }
  // Only the X value of sensor 0 is returned; a differing Y value does not show here.
  auto sensor = co_await ext::get_sensor_dpi(feature.handle(), 0);
  if (!sensor) co_return std::unexpected(std::move(sensor.error()));
  co_return sensor->dpi_x;
}

asio::awaitable<std::expected<void, DeviceError>> write_dpi_verified(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, std::uint8_t index, std::uint16_t dpi) {
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto feature = co_await resolve_feature(*device);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  const auto id = feature->id();
  const auto& handle = feature->handle();

  if (std::holds_alternative<DpiFeature::Adjustable>(feature->value)) {
    auto written = co_await adj::set_sensor_dpi(handle, dpi);
    if (!written) co_return std::unexpected(map_hidpp_error(written.error(), DeviceOperation::WriteDpi, id));
  } else {
    // The extended write carries X, Y and level together, so the current values are read first:
    // the level goes back unchanged, and Y decides what is sent for that axis. For a requested
    // 1600, a sensor reporting Y 800 gets 1600 on both axes, while one reporting Y 0 gets X 1600
    // and Y 0.
    auto sensor = co_await ext::get_sensor_dpi(handle, 0);
    if (!sensor) co_return std::unexpected(map_hidpp_error(sensor.error(), DeviceOperation::WriteDpi, id));
    // A sensor without a separate Y axis reports Y as 0 and must keep it so.
    const std::uint16_t y = sensor->dpi_y != 0 ? dpi : 0;
    auto written = co_await ext::set_sensor_dpi(handle, 0, dpi, y, sensor->level);
    if (!written) co_return std::unexpected(map_hidpp_error(written.error(), DeviceOperation::WriteDpi, id));
  }

  auto read_back = co_await read_current_dpi(*device, *feature);
  if (!read_back) {
    QF_DEBUG(kTarget, "wrote DPI (read-back skipped)", {{"index", index}, {"dpi", dpi}});
  } else if (*read_back == dpi) {
    QF_DEBUG(kTarget, "wrote DPI (verified)", {{"index", index}, {"dpi", dpi}});
  } else {
    QF_WARN(kTarget,
            "DPI write accepted but device reports a different value — likely out of the device's supported range",
            {{"index", index}, {"requested", dpi}, {"actual", *read_back}});
  }
  co_return std::expected<void, DeviceError>{};
}

// read_dpi_capabilities() also sends sensor-count and current-DPI failures through here, so a
// refusal of those counts as missing support too. An error need not carry a protocol code, hence
// the test of `code` before it is read.
DeviceError map_dpi_list_error(FeatureId feature, const hidpp::Error& error) {
  using hidpp::v20::ErrorCode;
  const auto code = error.code();
  if ((code && (*code == ErrorCode::InvalidFunctionId || *code == ErrorCode::Unsupported)) ||
      error.kind() == hidpp::Error::Kind::UnsupportedResponse) {
    return feature_unsupported(feature);
  }
  return map_hidpp_error(error, DeviceOperation::ReadDpiCapabilities, feature);
}

asio::awaitable<std::expected<DpiCapabilities, DeviceError>> read_dpi_capabilities(hidpp::device::Device& device) {
  auto feature = co_await resolve_feature(device);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  const auto id = feature->id();
  const auto& handle = feature->handle();

  const bool adjustable = std::holds_alternative<DpiFeature::Adjustable>(feature->value);
  auto count = co_await sensor_count(*feature);
  if (!count) co_return std::unexpected(map_dpi_list_error(id, count.error()));
  // A device may offer the feature yet count no sensors; that is treated like lacking the feature.
  if (*count == 0) co_return std::unexpected(feature_unsupported(id));

  auto current = co_await read_current_dpi(device, *feature);
  if (!current) co_return std::unexpected(map_dpi_list_error(id, current.error()));

  std::vector<std::uint16_t> values;
  if (adjustable) {
    auto list = co_await adj::read_dpi_list(handle);
    if (!list) co_return std::unexpected(map_dpi_list_error(id, list.error()));
    values = std::move(*list);
  } else {
    auto entries = co_await ext::read_dpi_list(handle);
    if (!entries) co_return std::unexpected(map_dpi_list_error(id, entries.error()));
    values = expand_dpi_list(*entries);
  }
  // Expanded entries may overlap or come unsorted, so the values are normalized here; when that
  // gives no result, the caller gets EmptyDpiList.
  auto normalized = core::hid::dpi::normalize_presets(std::move(values));
  if (!normalized) co_return std::unexpected(DeviceError(DeviceError::EmptyDpiList{}));
  co_return DpiCapabilities{*current, std::move(*normalized)};
}

std::vector<std::uint16_t> expand_dpi_list(std::span<const ext::DpiListEntry> entries) {
  std::vector<std::uint16_t> out;
  for (const auto& e : entries) {
    if (const auto* v = std::get_if<ext::DpiListEntry::Value>(&e.value)) {
      out.push_back(v->dpi);
      continue;
    }
    const auto& r = std::get<ext::DpiListEntry::Range>(e.value);
    // 32-bit steps: start + step may pass 0xFFFF before reaching end.
    if (r.start < r.end && r.step != 0) {
      // The end is left out here and appended once below, so it is present even when the steps
      // miss it: 400 to 1000 by 250 gives 400, 650, 900, then 1000. A range with step 0, or whose
      // start is not below its end, yields its end alone.
      for (std::uint32_t v = r.start; v < r.end; v += r.step) out.push_back(static_cast<std::uint16_t>(v));
    }
    out.push_back(r.end);
  }
  return out;
}

}  // namespace quillfen::device::write::dpi
