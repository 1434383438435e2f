/*
 * Keeps one table of walked feature ids per device index under a single mutex, replacing or
 * dropping tables whole.
 */
#include "hidpp/channel/feature_memo.hpp"

#include <utility>

namespace quillfen::hidpp::channel {

void FeatureMemo::remember(std::uint8_t device_index, std::string owner, std::vector<std::uint16_t> ids) {
  std::optional<Table> replaced;  // released after the lock
  // Locals are destroyed in reverse order, so declaring `replaced` first frees the old table only
  // after the unlock.
  std::lock_guard lock(mutex_);
  replaced = std::exchange(tables_[device_index], Table{std::move(owner), std::move(ids)});
}

void FeatureMemo::forget(std::uint8_t device_index) {
  std::optional<Table> replaced;
  std::lock_guard lock(mutex_);
  replaced = std::exchange(tables_[device_index], std::nullopt);
}

void FeatureMemo::keep_only_for(std::uint8_t device_index, std::string_view owner) {
  std::optional<Table> replaced;
  std::lock_guard lock(mutex_);
  if (tables_[device_index] && tables_[device_index]->owner != owner) {
    replaced = std::exchange(tables_[device_index], std::nullopt);
  }
}

// An empty result means no walk is known; a Known with an empty index means the walk lacked the
// feature.
std::optional<FeatureMemo::Known> FeatureMemo::lookup(std::uint8_t device_index, std::uint16_t id) const {
  std::lock_guard lock(mutex_);
  const auto& table = tables_[device_index];
  if (!table) return std::nullopt;
  for (std::size_t i = 0; i < table->ids.size(); ++i) {
    // For ids {0x0001, 0x0003}, looking up 0x0003 matches at position 1 and gives index 2.
    if (table->ids[i] == id) return Known{static_cast<std::uint8_t>(i + 1)};
  }
  return Known{std::nullopt};
}

}  // namespace quillfen::hidpp::channel
