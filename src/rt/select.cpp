/*
 * Draws a uniform index in [0, n) from a per-thread generator; `n` must be nonzero.
 */
#include "rt/select.hpp"

#include <random>

namespace quillfen::rt::detail {

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace quillfen::rt::detail
