#include "kit/fake_bin.hpp"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

#include <fmt/format.h>

namespace quillfen::kit {

namespace {

// Single-quoted for sh.
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

FakeBin::FakeBin() : dir_("quillfen-bin") { env_.prepend_path(dir_.path()); }

std::string FakeBin::add(const std::string& name, std::string_view script) {
  std::string path = dir_ / name;
  std::string tmp = path + ".tmp";
  // Written aside and renamed into place: a running copy is never rewritten
  // (which would fail with ETXTBSY or change a script mid-run).
  write_file(tmp, "#!/bin/sh\n" + std::string(script) + "\n", 0755);
  if (::chmod(tmp.c_str(), 0755) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot install fake " + path);
  }
  return path;
}

std::string FakeBin::add_recorder(const std::string& name, int exit_code, std::string_view out) {
  // One line per call, each argument followed by a tab.
  std::string script = fmt::format(
      "for a in \"$@\"; do printf '%s\\t' \"$a\"; done >> {calls}\n"
      "printf '\\n' >> {calls}\n",
      fmt::arg("calls", sh_quote(dir_ / (name + ".calls"))));
  if (!out.empty()) script += fmt::format("printf '%s' {}\n", sh_quote(out));
  script += fmt::format("exit {}\n", exit_code);
  return add(name, script);
}

std::vector<std::vector<std::string>> FakeBin::calls(const std::string& name) const {
  std::string path = dir_ / (name + ".calls");
  std::vector<std::vector<std::string>> out;
  if (!exists(path)) return out;
  for (const auto& line : lines(read_file(path))) {
    std::vector<std::string> args;
    std::string_view rest = line;
    while (!rest.empty()) {
      auto tab = rest.find('\t');
      args.emplace_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace quillfen::kit
