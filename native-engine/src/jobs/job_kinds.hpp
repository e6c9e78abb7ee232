// job_kinds: the one list of the kinds of job, read by the greeting that offers them to pages, by
// the connection that admits tickets and by the job driver that picks a runner.
//
// "page-mix" is offered but is no kind of ticket: a "mix" ticket that names a render page is the
// page mix. "separate" is offered only where the separation tool is found.
//
// Threads: any; constant data.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::jobs {

struct JobKind {
  std::string_view name;
  bool offered;      // listed in the greeting's job kinds
  bool admitted;     // a ticket of this kind is accepted
  bool needs_tool;   // offered only when the separation tool is there
};

inline constexpr JobKind job_kinds[] = {
    {"mix", true, true, false},
    {"page-mix", true, false, false},
    {"stems", true, true, false},
    {"render", true, true, false},
    {"separate", true, true, true},
};

// Whether a ticket of this kind is accepted. Pure.
inline bool admits_kind(std::string_view kind) noexcept {
  return std::ranges::any_of(job_kinds, [&](const JobKind& k) { return k.admitted && k.name == kind; });
}

// The kinds the greeting offers, in list order. Allocates.
inline std::vector<std::string> offered_kinds(bool separation_tool) {
  std::vector<std::string> kinds;
  for (const auto& kind : job_kinds)
    if (kind.offered && (!kind.needs_tool || separation_tool)) kinds.emplace_back(kind.name);
  return kinds;
}

}  // namespace native_engine::jobs

namespace native_engine::jobs {

// The runners that carry out admitted tickets.
enum class Runner { mix, page_mix, page_stems, render, separate };

// The runner of an admitted ticket: by its kind, and for "mix" (and any other kind) by whether it
// names a render page. Pure.
inline Runner runner_for(std::string_view kind, bool names_render_page) noexcept {
  if (kind == "stems") return Runner::page_stems;
  if (kind == "render") return Runner::render;
  if (kind == "separate") return Runner::separate;
  return names_render_page ? Runner::page_mix : Runner::mix;
}

}  // namespace native_engine::jobs
