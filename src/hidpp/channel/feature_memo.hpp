// What the last accepted feature walk of each device index on a channel
// found: the feature ids in table order (feature index = position + 1),
// with the identity of the device that was walked. A feature the walk did
// not find is absent, so a lookup of it needs no request.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::hidpp::channel {

class FeatureMemo {
 public:
  // Replaces what is known of `device_index`; `owner` names the walked
  // device (its probe-cache key), so another device paired in the same
  // slot later is not answered from this table.
  void remember(std::uint8_t device_index, std::string owner, std::vector<std::uint16_t> ids);
  void forget(std::uint8_t device_index);
  // Keeps the table of `device_index` only when it was walked for `owner`.
  void keep_only_for(std::uint8_t device_index, std::string_view owner);

  // The feature index the walk found `id` at; `absent` when the walk did
  // not find it; none when no walk is known.
  struct Known {
    std::optional<std::uint8_t> index;  // none: absent
  };
  std::optional<Known> lookup(std::uint8_t device_index, std::uint16_t id) const;

 private:
  struct Table {
    std::string owner;
    std::vector<std::uint16_t> ids;
  };
  mutable std::mutex mutex_;
  std::array<std::optional<Table>, 256> tables_;
};

}  // namespace quillfen::hidpp::channel
