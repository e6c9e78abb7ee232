// separate_source: the rules for the song a separation job downloads: the extension its
// temporary file keeps (a hint for the tool's decoder), and whether its URL lies on a host the
// engine takes audio from (the allowed origins and the storage that holds the site's files).
//
// Threads: any. `audio_host_allowed` reads the origin settings afresh; the rest is pure.
#pragma once

#include <string>
#include <string_view>

namespace native_engine::separate {

// Where the site's uploaded files and the download host's files are kept: two wildcard origin
// patterns, comma-joined, besides the engine's allowed origins.
inline constexpr std::string_view storage_patterns = "https://*.r2.cloudflarestorage.com,https://*.orvalune.app";

// The URL's last path part's text after its last "." (query and fragment left off), when that is
// 1 to 5 ASCII letters or digits, kept in its case; else "audio".
std::string source_extension(std::string_view url);

// Whether the URL is https with a plain authority (not empty, no "@", no "\") whose origin, in
// lower case, the allowed origins or the storage patterns admit.
bool audio_host_allowed(std::string_view url);

}  // namespace native_engine::separate
