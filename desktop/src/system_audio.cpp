/*
 * Both setters leave their arguments unnamed and go straight to the error value, so a caller must
 * always be ready for the refusal.
 */
#include "system_audio.hpp"

namespace orvalune_app::system_audio {

std::expected<void, std::string> set_volume(const std::string&, float) {
  return std::unexpected("The output volume is set on macOS only so far");
}

std::expected<void, std::string> set_muted(const std::string&, bool) {
  return std::unexpected("The output is muted on macOS only so far");
}

std::map<std::string, std::string> kinds() { return {}; }

}  // namespace orvalune_app::system_audio
