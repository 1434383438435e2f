/*
 * Turns a held exception into text by rethrowing it, as an exception_ptr gives no direct access to
 * what it holds.
 */
#include "log/exception.hpp"

namespace quillfen::log {

std::optional<std::string> exception_what(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Copied into a string before the handler ends.
    return e.what();
  } catch (...) {
    return std::nullopt;
  }
}

std::string exception_text(const std::exception_ptr& error) {
  return exception_what(error).value_or("unknown exception");
}

}  // namespace quillfen::log
