// Fake executables on PATH: small shell scripts in a temporary bin
// directory that is put in front of PATH for the object's lifetime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/env.hpp"
#include "kit/fs.hpp"

namespace quillfen::kit {

class FakeBin {
 public:
  FakeBin();

  const std::string& dir() const noexcept { return dir_.path(); }

  // Writes `name` as "#!/bin/sh" followed by `script`, mode 0755; returns
  // its path. Replaces an earlier one of the same name.
  std::string add(const std::string& name, std::string_view script);

  // A fake that records each call's arguments, prints `out` on standard
  // output and exits with `exit_code`.
  std::string add_recorder(const std::string& name, int exit_code = 0, std::string_view out = {});
  // The argument lists of the recorder's calls so far, in order.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace quillfen::kit
