// The GNOME Shell foreground backend: asks the companion shell extension
// (org.quillfen.Frontmost on the session bus) for the focused window's WM
// class and follows its change signal and its presence on the bus.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/sdbus.hpp"
#include "hook/linux/foreground.hpp"

namespace quillfen::hook::linux::foreground {

class GnomeShellBackend final : public ForegroundBackend {
 public:
  // A backend when the extension answers on the session bus.
  static std::unique_ptr<GnomeShellBackend> probe();

  std::optional<std::string> query() override;
  std::unique_ptr<ForegroundBackend> observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                             Report report) override;
  std::string_view name() const noexcept override { return "gnome-shell"; }

 private:
  explicit GnomeShellBackend(core::sdbus::Bus bus) : bus_(std::move(bus)) {}
  core::sdbus::Bus bus_;
};

}  // namespace quillfen::hook::linux::foreground
