// The wlroots foreign-toplevel foreground backend: a Wayland client of its
// own that follows the compositor's toplevel list and answers with the
// app_id of the activated one. libwayland-client is loaded at run time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hook/linux/foreground.hpp"

namespace quillfen::hook::linux::foreground {

struct WlrTimings {
  std::chrono::milliseconds round_trip_deadline = std::chrono::seconds(5);
  std::chrono::milliseconds query_wait = std::chrono::milliseconds(25);
};

class WlrConnection;

class WlrForeignToplevelBackend final : public ForegroundBackend {
 public:
  ~WlrForeignToplevelBackend() override;
  static std::unique_ptr<WlrForeignToplevelBackend> connect(WlrTimings timings = {});

  std::optional<std::string> query() override;
  std::unique_ptr<ForegroundBackend> observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                             Report report) override;
  std::string_view name() const noexcept override { return "wlr-foreign-toplevel"; }

 private:
  WlrForeignToplevelBackend(std::unique_ptr<WlrConnection> c, WlrTimings t);
  std::unique_ptr<WlrConnection> connection_;
  WlrTimings timings_;
};

}  // namespace quillfen::hook::linux::foreground
