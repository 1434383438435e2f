// Reading small TOML documents in tests: the value of key `v` through a
// reader, shown as text or as "error: <message>".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/toml/toml.hpp"
#include "kit/source_dir.hpp"

namespace quillfen::test::config {

// Runs `reader` on key `v` of `document`; gives `show(value)` or
// "error: {message}".
template <class Reader, class Show>
std::string outcome(std::string_view document, Reader reader, Show show) {
  auto doc = core::toml::Document::parse(document);
  if (!doc) return "fixture does not parse: " + doc.error().to_string();
  auto v = doc->root().find("v");
  if (!v) return "fixture has no key v";
  auto r = reader(*v);
  if (!r) return "error: " + r.error().message;
  return show(*r);
}

// The full error text (message, key path, position), or "<ok>".
template <class Reader>
std::string full_error(std::string_view document, Reader reader) {
  auto doc = core::toml::Document::parse(document);
  if (!doc) return "fixture does not parse: " + doc.error().to_string();
  auto v = doc->root().find("v");
  if (!v) return "fixture has no key v";
  auto r = reader(*v);
  return r ? std::string("<ok>") : r.error().to_string();
}

inline std::filesystem::path fixture_dir() {
  return kit::source_dir() / "tests/core/config/fixtures";
}

inline std::string read_fixture(std::string_view name) {
  std::ifstream in(fixture_dir() / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quillfen::test::config
