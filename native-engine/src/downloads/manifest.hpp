// manifest: the JSON lists of downloadable files that the download host publishes, read with the
// downloads' agent into the record type the caller expects (the separation models' `MlManifest`,
// the encoder's list). Values of a manifest that become file or folder names are checked here to
// be plain names (`plain_name`), since the files they name are later loaded or run.
//
// Threads: the caller's (a job's) thread, which the request blocks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "downloads/download_agent.hpp"
#include "wire/read_records.hpp"

namespace native_engine::downloads {

// The host that serves every download manifest (the separation models', the encoder's).
inline constexpr std::string_view download_host = "https://downloads.orvalune.app";

// The manifest's text: "{} could not be read: {}" when no answer came or its status was 400 or
// above, "{} is unreadable: {}" when its body broke off (the label first in both).
std::expected<std::string, std::string> manifest_text(const std::string& url, std::string_view label,
                                                      const Trust& trust = {});

// Reads the manifest at `url` as a `Manifest` (by its `wire` reader); a text that is not JSON or
// not such a record is "{} is unreadable: {}" with the reader's description. Blocks.
template <class Manifest>
std::expected<Manifest, std::string> read_manifest(const std::string& url, std::string_view label,
                                                   const Trust& trust = {});

// For a manifest's reader: a value that becomes one path component must be a plain name, neither
// empty, "." nor "..", without "/", "\" or NUL; else "`{key}` must be a plain file name, not {}".
wire::Status plain_name(std::string_view key, std::string_view value);

// ---- implementation ----

std::string unreadable(std::string_view label, std::string_view why);

template <class Manifest>
std::expected<Manifest, std::string> read_manifest(const std::string& url, std::string_view label, const Trust& trust) {
  auto text = manifest_text(url, label, trust);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = wire::parse(*text);
  if (!document) return std::unexpected(unreadable(label, document.error()));
  auto manifest = wire::read<Manifest>(document->root());
  if (!manifest) return std::unexpected(unreadable(label, manifest.error()));
  return std::move(*manifest);
}

}  // namespace native_engine::downloads
