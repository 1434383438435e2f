// Which kernel driver the devices of a node meet beside us.
#include "async_hid/backend/hidraw/driver.hpp"
#include "hid/transport/native.hpp"

namespace quillfen::hid::transport {

bool NativeTransport::kernel_drives_hidpp(const std::string& node) const {
  std::shared_ptr<const EnumeratedNode> found;
  {
    std::lock_guard lock(registry_mutex_);
    // The hash covers the usage fields too, so an id alone needs a scan. The copied pointer keeps
    // the record alive after unlocking, even if an enumeration replaces the registry during the
    // driver lookup.
    for (const auto& [key, entry] : registry_) {
      if (key.id == node) {
        found = entry;
        break;
      }
    }
  }
  if (!found) return false;
  const auto driver = async_hid::backend::hidraw::driver::bound_driver(*backend_, found->info.id);
  return driver && async_hid::backend::hidraw::driver::is_kernel_hidpp_driver(*driver);
}

}  // namespace quillfen::hid::transport
