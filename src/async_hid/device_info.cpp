/*
 * Formats a node's stored path as quoted text for its identity.
 */
#include "async_hid/device_info.hpp"

#include "core/text.hpp"

namespace quillfen::async_hid {

std::string DeviceId::debug() const {
  return "DevPath(" + core::text::debug_quote(path_.native()) + ")";
}

}  // namespace quillfen::async_hid
