/*
 * Turns a ConfigError into its display text by visiting the variant it holds. Each alternative has
 * its own message built from the paths, nested errors and versions it carries, and nested errors
 * supply their own text.
 */
#include "core/config/error.hpp"

#include "core/overloaded.hpp"

namespace quillfen::core::config {

std::string ConfigError::to_string() const {
  // There is no catch-all handler, so an alternative added to ConfigError::Variant stops this from
  // compiling until it gets a message here. Each handler must return std::string, because
  // std::visit requires one common return type.
  return std::visit(
      Overloaded{
          [](const ResolvePath& e) { return fmt::format("could not resolve config path: {}", e.reason.to_string()); },
          [](const Read& e) {
            return fmt::format("could not read config at {}: {}", e.path.string(), e.error.to_string());
          },
          [](const Parse& e) {
            return fmt::format("could not parse config at {}: {}", e.path.string(), e.source.to_string());
          },
          [](const ObsoleteField& e) {
            return fmt::format("config at {} uses obsolete field {} with schema_version {}", e.path.string(), e.field,
                               e.version);
          },
          [](const ChangedOnDisk& e) {
            return fmt::format("config at {} changed on disk; restart Quillfen to reload it", e.path.string());
          },
          [](const Write& e) {
            return fmt::format("could not write config at {}: {}", e.path.string(), e.error.to_string());
          },
          [](const Serialize& e) { return fmt::format("could not serialize config: {}", e.error); },
          [](const PreserveFormatting& e) {
            return fmt::format("could not preserve config formatting at {}: {}", e.path.string(), e.error.to_string());
          },
          [](const UnsupportedSchemaVersion& e) {
            return fmt::format("config at {} has unsupported schema_version {}", e.path.string(), e.version);
          },
      },
      value_);
}

}  // namespace quillfen::core::config
