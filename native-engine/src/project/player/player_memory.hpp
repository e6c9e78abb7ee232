// player_memory: what a player built from a document will hold, worked out from the document
// alone, so that a document too large for the machine is refused before anything is built. It
// counts the strips' work buffers, each insert's state (a reverb's convolver and impulse, the delay
// lines), the instruments, the note lists, automation and sends; clips are counted by the clip
// budget already, and a plug-in's own memory is not known here.
//
// Threads: any; pure arithmetic over the document, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "project/document/project.hpp"

namespace native_engine::project {

// What each plug-in instance (an insert or an instrument) is counted, whatever it really takes:
// the engine cannot know a plug-in's own memory before it is made.
inline constexpr std::size_t plugin_instance_bytes = std::size_t{32} << 20;

// The bytes a player of the document at this output rate holds once built, at most (saturating).
std::size_t player_bytes(const ProjectSpec& project, std::uint32_t rate) noexcept;

// The part of `player_bytes` that one insert chain (a lane's, a bus's or the master's) takes.
std::size_t chain_bytes(std::span<const effects::InsertSpec> records, std::uint32_t rate) noexcept;

// The page's text for a project past `budget` bytes.
std::string over_budget_text(std::size_t budget);

// Success when a player of the document at the rate fits in `budget` bytes; else the page's text,
// "The project needs more memory than the engine gives a project ({} MiB)".
std::expected<void, std::string> fits_player_budget(const ProjectSpec& project, std::uint32_t rate, std::size_t budget);

}  // namespace native_engine::project
