/*
 * Reads a variable with getenv and copies its value before checking it; an unset or ill-formed
 * value gives none.
 */
#include "base/environment.hpp"

#include <cstdlib>

#include "text.hpp"

namespace native_engine::environment {

std::optional<std::string> text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string found(value);
  if (!native_engine::text::is_valid_utf8(found)) return std::nullopt;
  return found;
}

}  // namespace native_engine::environment
