// download_agent: one GET from the maker's download host, the way every download and manifest
// read makes it: a fresh agent per request (no connection is reused between parts), an overall
// time-out of 3600 s, no user agent, and a status of 400 or above failing the request with the
// client's own text. The answer's body goes to a sink as it arrives.
//
// Threads: the caller's (a job's) thread, which the request blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_agent.hpp"

namespace native_engine::downloads {

// Whom a download trusts: the system's certificate authorities, or these (PEM) instead when set.
// The program keeps the system's; a test names its own HTTPS host's.
struct Trust {
  std::string authorities;
};

// The downloads' agent settings.
http::AgentOptions agent_options(const Trust& trust = {});

struct GetFailure {
  enum class Kind {
    refused,    // no answer, or a status of 400 or above
    broke_off,  // the body stopped after the answer had begun
    stopped,    // the sink stopped the transfer
  };
  Kind kind;
  std::string text;  // the client's text
};

// The answer's total length, once its head is in: the "content-length" header when its value is
// visible ASCII that reads as an unsigned decimal 64-bit number (an optional leading "+"), else
// none.
using TotalSeen = std::function<void(std::optional<std::uint64_t> total)>;

// GETs `url`, handing the body to `sink` piece by piece. Blocks for the whole answer.
std::expected<void, GetFailure> get(const std::string& url, const http::BodySink& sink, const TotalSeen& total = {},
                                    http::Certificates certificates = http::Certificates::check,
                                    const Trust& trust = {});

// The number a "content-length" value announces, by the rule above. Pure.
std::optional<std::uint64_t> announced_length(std::string_view value) noexcept;

}  // namespace native_engine::downloads
