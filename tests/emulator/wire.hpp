#pragma once
// The test's side of an emulated node: raw reports written in hex.

#include <poll.h>
#include <sys/socket.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kit/emulator/emulator.hpp"

namespace emu_test {

namespace em = quillfen::kit::emulator;

// "10 FF 81 02" → those bytes.
inline em::Report hex(const std::string& text) {
  em::Report r;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) r.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return r;
}
// A short (7-byte) or long (20-byte) report, zero-padded.
inline em::Report S(const std::string& text) {
  auto r = hex(text);
  r.resize(em::kShortLen, 0);
  return r;
}
inline em::Report L(const std::string& text) {
  auto r = hex(text);
  r.resize(em::kLongLen, 0);
  return r;
}

inline std::string to_hex(const em::Report& r) {
  std::string s;
  for (auto b : r) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

class Wire {
 public:
  explicit Wire(std::shared_ptr<em::Model> model) {
    auto served = em::serve(std::move(model));
    node = std::move(served.node);
    fd = std::move(served.fd);
  }

  void send(const em::Report& r) const {
    ASSERT_EQ(::send(fd.get(), r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
  }

  // The next report, or an empty one after `ms`.
  [[nodiscard]] em::Report recv(int ms = 5000) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    em::Report buf(64);
    const auto n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

  [[nodiscard]] std::string ask(const em::Report& r) const {
    send(r);
    return to_hex(recv());
  }
  [[nodiscard]] std::string next() const { return to_hex(recv()); }

  // Sends `request`, which must get no answer: a following `probe` must be
  // answered first with `probe_answer` (the node answers in order).
  void expect_silent(const em::Report& request, const em::Report& probe, const em::Report& probe_answer) const {
    send(request);
    send(probe);
    EXPECT_EQ(next(), to_hex(probe_answer)) << "after " << to_hex(request);
  }

  std::shared_ptr<em::Node> node;
  em::UniqueFd fd;
};

}  // namespace emu_test
