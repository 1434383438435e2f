// The owners of sd-bus objects. A bus is flushed and closed as it goes, so
// what it still queues reaches the peer; a slot must go before its bus.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdlib>

#include "core/c_handle.hpp"

namespace quillfen::core::sdbus {

using Bus = CHandle<sd_bus, &sd_bus_flush_close_unref>;
using Message = CHandle<sd_bus_message, &sd_bus_message_unref>;
using Slot = CHandle<sd_bus_slot, &sd_bus_slot_unref>;

// A call's error, freed when it goes.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&error_); }

  sd_bus_error* get() noexcept { return &error_; }
  const sd_bus_error& operator*() const noexcept { return error_; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// A NULL-terminated string array that sd_bus_message_read_strv hands over.
inline void free_strv(char** strv) noexcept {
  for (char** s = strv; s && *s; ++s) std::free(*s);
  std::free(strv);
}
using Strv = CHandle<char*, &free_strv>;

}  // namespace quillfen::core::sdbus
