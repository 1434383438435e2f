// Headless compositors for the Wayland tests, in a private runtime directory.
// sway refuses to run as root, so it runs as an unused uid; root's clients
// reach its socket all the same.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/child.hpp"
#include "kit/fs.hpp"

namespace quillfen::kit {

class Sway {
 public:
  Sway();
  ~Sway();
  bool ok() const noexcept { return process_ != nullptr; }
  const std::string& error() const noexcept { return error_; }
  const std::string& runtime_dir() const noexcept { return dir_.path(); }
  const std::string& display() const noexcept { return display_; }
  // Runs swaymsg with `args` against this sway; true when it succeeded.
  bool msg(const std::vector<std::string>& args);
  // Starts the test client with this app_id and waits until it is mapped.
  std::unique_ptr<Process> spawn_client(const std::string& app_id);

 private:
  TempDir dir_;
  std::string display_;
  std::string ipc_;
  std::string error_;
  std::unique_ptr<Process> process_;
};

// A headless weston, a compositor without the wlroots protocols.
class Weston {
 public:
  Weston();
  ~Weston();
  bool ok() const noexcept { return process_ != nullptr; }
  const std::string& error() const noexcept { return error_; }
  const std::string& runtime_dir() const noexcept { return dir_.path(); }
  std::string display() const { return "wayland-quillfen"; }

 private:
  TempDir dir_;
  std::string error_;
  std::unique_ptr<Process> process_;
};

// The path of the xdg-shell test client.
std::string toplevel_client_path();

}  // namespace quillfen::kit
