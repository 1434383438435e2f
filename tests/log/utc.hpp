// A UTC time of day, for the log tests' clocks.
#pragma once

#include <chrono>

namespace quillfen::log::testing {

inline std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                                                int us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

}  // namespace quillfen::log::testing
