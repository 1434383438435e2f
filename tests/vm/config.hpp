// A config.toml text read as the agent reads its configuration file.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/config/config.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::testkit {

inline core::config::Config read_config(std::string_view text) {
  auto doc = core::toml::Document::parse(text);
  EXPECT_TRUE(doc.has_value());
  auto c = core::config::Config::deserialize(doc->root());
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : core::config::Config{};
}

}  // namespace quillfen::testkit
