// The GNOME Shell foreground backend: asks the companion shell extension
// (org.quillfen.Frontmost on the session bus) for the focused window's WM
// class and follows its change signal and its presence on the bus.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hook/linux/foreground.hpp"

struct sd_bus;

namespace quillfen::hook::linux::foreground {

class GnomeShellBackend final : public ForegroundBackend {
 public:
  ~GnomeShellBackend() override;
  // A backend when the extension answers on the session bus.
  static std::unique_ptr<GnomeShellBackend> probe();

  std::optional<std::string> query() override;
  std::unique_ptr<ForegroundBackend> observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                             Report report) override;
  std::string_view name() const noexcept override { return "gnome-shell"; }

 private:
  explicit GnomeShellBackend(sd_bus* bus) : bus_(bus) {}
  void drop_connection() noexcept;
  sd_bus* bus_ = nullptr;
};

}  // namespace quillfen::hook::linux::foreground
