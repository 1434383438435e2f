// The action device's evdev node, found by its name under /sys/class/input
// and opened through a node made from its device number (no wait for
// devtmpfs), with a bounded reader of its events.
#pragma once

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <linux/input.h>

#include "inject/linux/device.hpp"
#include "inject/support.hpp"
#include "kit/fs.hpp"

namespace quillfen::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using inject::testing::Ev;
using inject::linux::action_device_name;

inline std::string trimmed_file(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The input devices named `name` (by default, like our action device).
inline std::vector<fs::path> our_devices(std::string_view name = action_device_name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator("/sys/class/input")) {
    if (entry.path().filename().string().starts_with("input") &&
        trimmed_file(entry.path() / "name") == name) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Whether the input device has its event child yet, with the device number
// to open it by: the kernel announces the input device a moment before its
// event node, and makes the event node's directory before its files.
inline bool has_event_node(const fs::path& device) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(device, ec)) {
    if (entry.path().filename().string().starts_with("event") && !trimmed_file(entry.path() / "dev").empty()) {
      return true;
    }
  }
  return false;
}

inline bool one_ready_device(std::string_view name) {
  const auto devices = our_devices(name);
  return devices.size() == 1 && has_event_node(devices[0]);
}

// Until exactly one device named like ours exists, with its event node,
// looked for again on each kernel uevent (the socket is open before the
// first look, so none is missed).
inline bool wait_for_action_device(std::chrono::milliseconds limit, std::string_view name = action_device_name) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = one_ready_device(name);
  while (!found) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buffer[8192];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    found = one_ready_device(name);
  }
  ::close(fd);
  return found;
}

// The key events among what the action device delivered.
inline std::vector<Ev> keys_of(const std::vector<Ev>& events) {
  std::vector<Ev> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), [](const Ev& e) { return e.type == EV_KEY; });
  return out;
}

inline bool ends_with(const std::vector<Ev>& all, const std::vector<Ev>& tail) {
  return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
}

// Opens the device's event node, made from its device number so that no
// wait for devtmpfs is needed.
inline int open_event_node(const fs::path& device, kit::TempDir& dir) {
  for (const auto& entry : fs::directory_iterator(device)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("event")) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(trimmed_file(entry.path() / "dev").c_str(), "%u:%u", &major, &minor) != 2) continue;
    const std::string node = dir / name;
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0) return -1;
    return ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  return -1;
}

struct Node {
  kit::TempDir dir;
  int fd = -1;
  explicit Node(std::string_view name = action_device_name) {
    auto devices = our_devices(name);
    if (devices.size() == 1) fd = open_event_node(devices[0], dir);
  }
  ~Node() {
    if (fd >= 0) ::close(fd);
  }

  // Reads events until `reports` synchronisation reports came (bounded).
  std::vector<Ev> read(std::size_t reports) {
    std::vector<Ev> out;
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen < reports && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      input_event e[16];
      ssize_t n = ::read(fd, e, sizeof e);
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
        out.push_back({e[i].type, e[i].code, e[i].value});
        if (e[i].type == EV_SYN && e[i].code == SYN_REPORT) ++seen;
      }
    }
    return out;
  }
};

}  // namespace quillfen::testkit
