// project_records: the JSON readers of the project document and of the insert records it holds
// (object or array form, with the refusals the wire reader words). They check form only (JSON
// types, presence, duplicates, the range of 8- and 16-bit fields). Any thread; they allocate.
//
// They live apart from the records so that the real-time side, which holds the records, never
// depends on the JSON reader.
#pragma once

#include "effects/effects.hpp"
#include "project/document/project.hpp"
#include "wire/read_records.hpp"

namespace native_engine::effects {

wire::Status read_value(wire::Value value, EqBandSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, InsertSpec& out, const wire::Context& context);

}  // namespace native_engine::effects

namespace native_engine::project {

// Readers of the document's records, object or array form. Refusals name a JSON null "unit value"
// and carry no position; the first one ends the reading. Any thread; allocate.
wire::Status read_value(wire::Value value, ProjectSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, LaneSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, BusSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, ClipSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, NoteSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, AutomationSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, PointSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, InstrumentSpec& out, const wire::Context& context);

}  // namespace native_engine::project
