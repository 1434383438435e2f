#include "hook/linux/foreground/gnome_shell.hpp"
namespace quillfen::hook::linux::foreground {
GnomeShellBackend::~GnomeShellBackend() = default;
std::unique_ptr<GnomeShellBackend> GnomeShellBackend::probe() { return nullptr; }
std::optional<std::string> GnomeShellBackend::query() { return std::nullopt; }
std::unique_ptr<ForegroundBackend> GnomeShellBackend::observe(std::unique_ptr<ForegroundBackend> self, StopSignal, Report) { return self; }
}
