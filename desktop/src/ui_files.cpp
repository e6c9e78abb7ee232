/*
 * Finds a stored file by its exact path, inflates it in memory and labels it with a content type
 * taken from the path's ending. Nothing is cached: each request unpacks the file again, so callers
 * share no state.
 */
#include "ui_files.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace desktop {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> content_types{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
}};

// The match is case-sensitive and at the end only, so "/a.json" does not count as ".js" and gets
// the general type.
std::string_view content_type(std::string_view path) {
  for (const auto& [ending, type] : content_types) {
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> gunzip(std::span<const unsigned char> packed) {
  z_stream stream{};
  // 16 above the window bits: a gzip header and trailer, checked with the stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(packed.data());
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string body;
  std::array<char, 16384> chunk;
  int result = Z_OK;
  // A truncated stream also ends the loop: with no input left, inflate reports a buffer error
  // instead of Z_OK.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&stream, Z_NO_FLUSH);
    // `avail_out` is the unused rest of the chunk, so the difference is what this round produced.
    body.append(chunk.data(), chunk.size() - stream.avail_out);
  }
  // Runs before the result is judged, so zlib's memory is released on failure too.
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return body;
}

}  // namespace

std::optional<UiFile> ui_file(std::string_view path) {
  const auto files = packed_ui_files();
  const auto found = std::ranges::find(files, path, &PackedUiFile::path);
  if (found == files.end()) return std::nullopt;
  auto body = gunzip(found->gzip);
  if (!body) return std::nullopt;
  return UiFile{content_type(path), std::move(*body)};
}

}  // namespace desktop
