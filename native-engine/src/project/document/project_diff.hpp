// project_diff: whether a new document can reach the audio thread as live changes (new note lists,
// insert settings) or needs a whole new player. Pure functions of two documents; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "effects/insert_settings.hpp"
#include "project/document/project.hpp"

namespace native_engine::project {

// The lanes whose notes alone differ (ascending; empty for equal documents), or none when anything
// else differs and the player must be rebuilt. Any thread.
std::optional<std::vector<std::size_t>> notes_only_changes(const ProjectSpec& stored, const ProjectSpec& next);

// Whether `next` can be applied with live settings to an insert built from `current`. Any thread.
bool insert_structure_matches(const effects::InsertSpec& current, const effects::InsertSpec& next);

// The live settings of an insert record. Any thread.
effects::InsertSettings insert_settings(const effects::InsertSpec& record);

}  // namespace native_engine::project
