/*
 * Forwards the four control operations to the hidpp feature library and hands back each result or
 * error unchanged, so callers see exactly what the library reported.
 */
#include "device/reprog_controls.hpp"

namespace quillfen::device::reprog_controls {

using hidpp::feature::FeatureHandle;
using hidpp::feature::reprog_controls::ControlInfo;

namespace rc = hidpp::feature::reprog_controls;

// The coroutine keeps a reference to the feature handle, not a copy, so the caller's handle must
// outlive the await. The same goes for the reporting passed to write_reporting.
asio::awaitable<std::expected<std::uint8_t, hidpp::Error>> control_count(const FeatureHandle& feature) {
  co_return co_await rc::get_count(feature);
}

asio::awaitable<std::expected<ControlInfo, hidpp::Error>> control_info(const FeatureHandle& feature,
                                                                       std::uint8_t index) {
  co_return co_await rc::get_control_info(feature, index);
}

asio::awaitable<std::expected<ControlReporting, hidpp::Error>> read_reporting(const FeatureHandle& feature,
                                                                              std::uint16_t cid) {
  co_return co_await rc::get_reporting(feature, cid);
}

asio::awaitable<std::expected<ControlReporting, hidpp::Error>> write_reporting(const FeatureHandle& feature,
                                                                               std::uint16_t cid,
                                                                               const ControlReporting& reporting) {
  co_return co_await rc::set_reporting(feature, cid, reporting);
}

}  // namespace quillfen::device::reprog_controls
