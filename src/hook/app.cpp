/*
 * Builds an application's identity from a single identifier and renders it as debug text; the
 * optional form passes the plain form through a lambda, which picks the right overload of the
 * shared name.
 */
#include "hook/app.hpp"

#include "core/misc.hpp"
#include "core/text.hpp"

namespace quillfen::hook {

ForegroundApp ForegroundApp::from_id(std::string id) {
  auto pair = core::misc::string_with_copy(std::move(id));
  return ForegroundApp{std::move(pair.text), std::move(pair.copy)};
}

std::string debug(const ForegroundApp& app) {
  return fmt::format("ForegroundApp {{ id: {}, display_name: {} }}", core::text::debug_quote(app.id),
                     core::text::debug_quote(app.display_name));
}

std::string debug(const std::optional<ForegroundApp>& app) {
  return core::text::debug_option(app, [](const ForegroundApp& a) { return debug(a); });
}

}  // namespace quillfen::hook
