/*
 * Collects a manifest's body in memory up to the agent's size limit and turns a failed GET into a
 * sentence that names the label. The reader template in the header parses the returned text and
 * words its own errors through `unreadable` too. `plain_name` is separate from the transfer: a
 * record's reader calls it once the field has its value.
 */
#include "downloads/manifest.hpp"

#include "base/text.hpp"
#include "wire/writer.hpp"

namespace native_engine::downloads {

std::string unreadable(std::string_view label, std::string_view why) {
  return text::fill("{} is unreadable: {}", label, why);
}

std::expected<std::string, std::string> manifest_text(const std::string& url, std::string_view label,
                                                      const Trust& trust) {
  std::string body;
  const auto limit = agent_options(trust).collected_body_limit;
  bool too_large = false;
  const http::BodySink collect = [&](std::span<const char> piece) {
    // Tested before the append, so the body never grows past the limit, and a body of exactly the
    // limit is kept: with a limit of 10 and 6 bytes held, a piece of 4 fits and a piece of 5 stops
    // the transfer.
    if (body.size() + piece.size() > limit) {
      too_large = true;
      return false;
    }
    body.append(piece.data(), piece.size());
    return true;
  };
  auto got = get(url, collect, {}, http::Certificates::check, trust);
  if (got) return body;
  // Asked before the kind, because the stop made by `collect` comes back as an ordinary failure
  // with the client's text.
  if (too_large) return std::unexpected(unreadable(label, text::fill("it is larger than {} bytes", limit)));
  if (got.error().kind == GetFailure::Kind::refused)
    return std::unexpected(text::fill("{} could not be read: {}", label, got.error().text));
  return std::unexpected(unreadable(label, got.error().text));
}

wire::Status plain_name(std::string_view key, std::string_view value) {
  // The length 3 is given because the literal holds a NUL; without it the view would end at the
  // backslash and a NUL in a name would pass.
  const bool plain = !value.empty() && value != "." && value != ".." &&
                     value.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain) return {};
  return std::unexpected(text::fill("`{}` must be a plain file name, not {}", key, wire::quoted(value)));
}

}  // namespace native_engine::downloads
