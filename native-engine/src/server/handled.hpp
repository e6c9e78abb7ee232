// handled: what carrying out one client message answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/jobs.hpp"

namespace native_engine::server {

// An error for the page, or success that may ask for a rebuild (an error asks for one only when a
// change stored before the failure needs it: setMix). Some requests also answer the asking page
// alone, or start a job that runs on in the background.
struct Handled {
  Handled() = default;
  Handled(std::optional<std::string> refusal, bool rebuild_after = false)
      : error(std::move(refusal)), rebuild(rebuild_after) {}

  std::optional<std::string> error;
  bool rebuild = false;
  std::optional<std::string> reply;                 // a text for the asking page (a job's admission)
  std::optional<std::vector<std::uint8_t>> frame;   // a binary frame for the asking page (a take)
  std::optional<std::string> take;                  // the take in `frame`, kept again if it cannot go
  std::optional<jobs::JobTicket> job;               // an admitted job
};

}  // namespace native_engine::server
