#include "hook/linux/foreground/wlr_foreign_toplevel.hpp"
namespace quillfen::hook::linux::foreground {
class WlrConnection {};
WlrForeignToplevelBackend::WlrForeignToplevelBackend(std::unique_ptr<WlrConnection> c, WlrTimings t) : connection_(std::move(c)), timings_(t) {}
WlrForeignToplevelBackend::~WlrForeignToplevelBackend() = default;
std::unique_ptr<WlrForeignToplevelBackend> WlrForeignToplevelBackend::connect(WlrTimings) { return nullptr; }
std::optional<std::string> WlrForeignToplevelBackend::query() { return std::nullopt; }
std::unique_ptr<ForegroundBackend> WlrForeignToplevelBackend::observe(std::unique_ptr<ForegroundBackend> self, StopSignal, Report) { return self; }
}
