/*
 * Builds the list of allowed origins and tests origins against it. `configured_origins` joins the
 * environment's list, or the built-in one, with the lines `local_dev_origins` accepts from a file;
 * `origin_allowed` takes patterns already split into a vector. `is_local_host` decides what counts
 * as local both for those file lines and for `is_local_dev_url`.
 */
#include "config/origins.hpp"

#include <optional>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace native_engine::engine {
namespace {

// The maker's sites; a setting of the deployment, kept in the one form the policy reads.
constexpr std::string_view maker_domains[] = {
    "orvalune.com",    "orvalune.app",    "orvalune.io",     "orvalune.net",      "orvalune.org",
    "orvalune.studio", "orvalune.audio",  "orvalune.music",  "orvalune.dev",      "orvalune.co",
    "orvalune.eu",     "orvalune.co.uk",  "orvalune.de",     "orvalunemusic.com", "orvalune-engine.com",
};

constexpr std::string_view wildcard_prefix = "https://*.";


// True for an empty text too, so "localhost:" is read as "localhost".
bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Strictly longer: a bare ".test" has no name before the ending and fails.
bool ends_with_longer(std::string_view text, std::string_view ending) {
  return text.size() > ending.size() && text.ends_with(ending);
}

// A missing folder, a failed read or invalid UTF-8 anywhere drops the whole file, not single
// lines.
std::optional<std::string> read_dev_origins_file() {
  auto folder = paths::config_folder();
  if (!folder) return std::nullopt;
  auto bytes = paths::read_whole(*folder / "Orvalune" / "dev-origins");
  if (!bytes) return std::nullopt;
  std::string content(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

bool is_app_origin(std::string_view origin) {
  constexpr std::string_view scheme = "orvalune://";
  if (!origin.starts_with(scheme) || origin.size() == scheme.size()) return false;
  for (char c : origin.substr(scheme.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool pattern_matches(std::string_view pattern, std::string_view origin) {
  if (pattern.size() >= wildcard_prefix.size() && pattern.starts_with(wildcard_prefix)) {
    const auto domain = pattern.substr(wildcard_prefix.size());
    constexpr std::string_view https = "https://";
    if (!origin.starts_with(https)) return false;
    const auto rest = origin.substr(https.size());
    if (rest == domain) return true;
    // At least one character and a dot must precede the domain. For "orvalune.com",
    // "app.orvalune.com" passes, while "myorvalune.com" fails on the "y" where the dot belongs. A
    // port also fails, since the text then no longer ends with the domain.
    return rest.size() >= domain.size() + 2 && rest.ends_with(domain) && rest[rest.size() - domain.size() - 1] == '.';
  }
  return pattern == origin;
}

}  // namespace


std::string default_origins() {
  std::string list;
  for (auto domain : maker_domains) {
    if (!list.empty()) list += ',';
    list += wildcard_prefix;
    list += domain;
  }
  return list;
}

std::string configured_origins() {
  // The variable replaces the built-in list, while the file's origins are added in either case.
  std::string result = text::env_text("ORVALUNE_ENGINE_ORIGINS").value_or(default_origins());
  auto file = read_dev_origins_file();
  if (!file) return result;
  const auto accepted = local_dev_origins(*file);
  for (const auto& origin : accepted) {
    result += ',';
    result += origin;
  }
  return result;
}

std::vector<std::string> local_dev_origins(std::string_view file_text) {
  std::vector<std::string> accepted;
  while (!file_text.empty()) {
    const auto end = file_text.find('\n');
    std::string_view line = file_text.substr(0, end);
    // The last line may lack a newline; removing all that is left then ends the loop.
    file_text.remove_prefix(end == std::string_view::npos ? file_text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Without a "#", `find` gives npos and the line stays whole.
    line = line.substr(0, line.find('#'));
    line = text::trim(line);
    if (line.empty()) continue;

    const auto separator = line.find("://");
    if (separator == std::string_view::npos) continue;
    const auto scheme = line.substr(0, separator);
    if (scheme != "http" && scheme != "https") continue;
    auto host = line.substr(separator + 3);
    while (host.starts_with("*.")) host.remove_prefix(2);
    if (host.find_first_of("/?#@") != std::string_view::npos) continue;
    if (!is_local_host(host)) continue;
    accepted.emplace_back(line);
  }
  return accepted;
}

bool is_local_host(std::string_view host) {
  // Only a numeric tail is cut as a port, so "shop.test:3000" is compared as "shop.test".
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && all_digits(host.substr(colon + 1)))
    host = host.substr(0, colon);
  return host == "localhost" || host == "127.0.0.1" || ends_with_longer(host, ".local") ||
         ends_with_longer(host, ".localhost") || ends_with_longer(host, ".test");
}

bool is_local_dev_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  const auto scheme = url.substr(0, separator);
  if (scheme != "http" && scheme != "https") return false;
  auto rest = url.substr(separator + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an "@" is user information, not the host, so such a URL is refused.
  return !authority.empty() && authority.find('@') == std::string_view::npos && is_local_host(authority);
}

bool origin_allowed(const std::vector<std::string>& patterns, std::string_view origin) {
  // The app's own origin passes even when `patterns` is empty.
  if (is_app_origin(origin)) return true;
  for (const auto& pattern : patterns)
    if (pattern_matches(pattern, origin)) return true;
  return false;
}

}  // namespace native_engine::engine
