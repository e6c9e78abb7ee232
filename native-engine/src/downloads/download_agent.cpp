/*
 * Runs one blocking GET through an agent built for that call and sorts a failure into one of three
 * kinds. Callbacks wrapped around the caller's sink and total observer leave notes in locals of
 * `get`: the head callback records whether the status was below 400 and what length was announced,
 * the body callback whether the sink gave up. Once `send` returns, these notes decide the kind,
 * while the client's error supplies only the text.
 */
#include "downloads/download_agent.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace native_engine::downloads {

http::AgentOptions agent_options(const Trust& trust) {
  http::AgentOptions options;
  options.trusted_authorities = trust.authorities;
  options.user_agent.clear();
  options.request_timeout = std::chrono::seconds(3600);
  options.connect_timeout = std::chrono::milliseconds(0);  // the client's own
  options.error_statuses_fail = true;
  return options;
}

std::optional<std::uint64_t> announced_length(std::string_view value) noexcept {
  // Checked before the number is read, so a space, a control character or a byte above 0x7E gives
  // none: "12 34" fails at its space (0x20). An empty value passes here and is left to the number
  // reader.
  if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; }))
    return std::nullopt;
  std::uint64_t total = 0;
  if (!text::read_unsigned(value, total)) return std::nullopt;
  return total;
}

std::expected<void, GetFailure> get(const std::string& url, const http::BodySink& sink, const TotalSeen& total,
                                    http::Certificates certificates, const Trust& trust) {
  http::Agent agent(agent_options(trust));
  http::Request request;
  request.url = url;
  request.certificates = certificates;
  bool answered = false;
  std::optional<std::uint64_t> announced;
  bool sink_stopped = false;
  const http::BodySink counting = [&](std::span<const char> piece) {
    if (sink(piece)) return true;
    sink_stopped = true;
    return false;
  };
  const http::HeadersSeen head = [&](long status, const http::Headers& headers) {
    answered = status < 400;
    // The length test keeps the comparison within the 14 characters of the literal. Of several
    // such headers the last one counts, and an unreadable last value sets the total back to none.
    for (const auto& [name, value] : headers)
      if (name.size() == 14 && std::equal(name.begin(), name.end(), "content-length",
                                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
        announced = announced_length(value);
    if (total) total(announced);
  };
  auto answer = agent.send(request, counting, {}, head);
  if (answer) return {};
  // Tested first: the head has normally been seen by the time a sink stops, so `answered` alone
  // would report the stop as broke_off.
  if (sink_stopped) return std::unexpected(GetFailure{GetFailure::Kind::stopped, std::move(answer.error())});
  const auto kind = answered ? GetFailure::Kind::broke_off : GetFailure::Kind::refused;
  return std::unexpected(GetFailure{kind, std::move(answer.error())});
}

}  // namespace native_engine::downloads
