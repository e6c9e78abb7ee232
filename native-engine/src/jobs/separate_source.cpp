/*
 * Cuts a song's URL apart by plain text search for two independent answers: which extension the
 * temporary file gets, and whether the origin matches a configured origin or a storage pattern.
 */
#include "jobs/separate_source.hpp"

#include <algorithm>
#include <vector>

#include "config/origins.hpp"

namespace native_engine::separate {
namespace {

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Split at every comma, pieces as they are (not trimmed).
std::vector<std::string> split_patterns(std::string_view joined) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto comma = joined.find(',');
    pieces.emplace_back(joined.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    joined.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string source_extension(std::string_view url) {
  // Query and fragment go first because they may hold slashes and dots: "/song.mp3?s=a/b.c" gives
  // "mp3", where the uncut text would give "c".
  auto path = url.substr(0, url.find_first_of("?#"));
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "audio";
  const auto extension = path.substr(dot + 1);
  if (extension.empty() || extension.size() > 5 || !std::ranges::all_of(extension, is_ascii_alnum)) return "audio";
  return std::string(extension);
}

bool audio_host_allowed(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || url.substr(0, separator) != "https") return false;
  auto authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // With "@" the host is not the start of the authority, and URL readers disagree about "\", so
  // the host checked here could differ from the one contacted.
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos) return false;
  std::string origin = "https://";
  std::ranges::transform(authority, std::back_inserter(origin), ascii_lower);
  const auto patterns = split_patterns(engine::configured_origins() + "," + std::string(storage_patterns));
  return engine::origin_allowed(patterns, origin);
}

}  // namespace native_engine::separate
