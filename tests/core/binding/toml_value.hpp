// Reads the value of key `v` of a small TOML document with a reader under test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/toml/toml.hpp"

namespace quillfen::test {

template <class Reader>
auto read_v(std::string_view document, Reader reader) {
  auto doc = core::toml::Document::parse(document);
  if (!doc) ADD_FAILURE() << "fixture does not parse: " << doc.error().to_string() << "\n" << document;
  auto v = doc->root().find("v");
  if (!v) ADD_FAILURE() << "fixture has no key v:\n" << document;
  return reader(*v);
}

// The error message of a failed read, or "<ok>".
template <class Result>
std::string message_of(const Result& r) {
  return r ? std::string("<ok>") : r.error().message;
}

}  // namespace quillfen::test
