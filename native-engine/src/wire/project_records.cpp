/*
 * Reads a project and the records inside it from parsed JSON values into plain structs. Each
 * record type has a constant shape that pairs JSON keys with struct fields and says which keys may
 * be left out, and a read_value overload that passes this shape to the shared reader. An
 * instrument differs: its "kind" member first selects one of three shapes. Nothing here keeps
 * state between calls, and the caller's context goes along with each read.
 */
#include "wire/project_records.hpp"

namespace native_engine::effects {
namespace {

// A band has no optional part: all five keys must be present, even for a band that is switched
// off. No null spelling is set here or in the insert shape, unlike the project's own records
// below, so these two do not fix the project's wording for other users of effects.
constexpr auto eq_band_shape = wire::record<EqBandSpec>(
    "struct EqBandSpec",
    wire::required<&EqBandSpec::type>("type"),
    wire::required<&EqBandSpec::frequency>("frequency"),
    wire::required<&EqBandSpec::gain>("gain"),
    wire::required<&EqBandSpec::q>("q"),
    wire::required<&EqBandSpec::enabled>("enabled"));

// The quoted keys are the text format and the member pointers are the C++ side, so eq_bands can be
// renamed freely while "eqBands" must stay for existing texts to read. An insert with just id,
// type and enabled is complete.
constexpr auto insert_shape = wire::record<InsertSpec>(
    "struct InsertSpec",
    wire::required<&InsertSpec::id>("id"),
    wire::required<&InsertSpec::type>("type"),
    wire::required<&InsertSpec::enabled>("enabled"),
    wire::defaulted<&InsertSpec::params>("params"),
    wire::defaulted<&InsertSpec::eq_bands>("eqBands"),
    wire::defaulted<&InsertSpec::plugin_id>("pluginId"),
    wire::defaulted<&InsertSpec::plugin_state>("pluginState"));

}  // namespace

wire::Status read_value(wire::Value value, EqBandSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, eq_band_shape, context);
}

wire::Status read_value(wire::Value value, InsertSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, insert_shape, context);
}


}  // namespace native_engine::effects

namespace native_engine::project {
namespace {

// The document's refusals call a JSON null "unit value", also in the inserts it holds.
constexpr std::string_view unit_value = "unit value";

// Time and value alone make a complete point, since "curve" may be left out.
constexpr auto point_shape = wire::record<PointSpec>(
    "struct PointSpec",
    wire::required<&PointSpec::time>("time"),
    wire::required<&PointSpec::value>("value"),
    wire::defaulted<&PointSpec::curve>("curve")).spelling_null_as(unit_value);

// Keys are judged one by one: "busId", "insertId" and "param" may be missing whatever "target"
// says, so code that uses the record cannot infer from the target that they were given. The range
// and the points have no such leeway.
constexpr auto automation_shape = wire::record<AutomationSpec>(
    "struct AutomationSpec",
    wire::required<&AutomationSpec::target>("target"),
    wire::defaulted<&AutomationSpec::bus_id>("busId"),
    wire::defaulted<&AutomationSpec::insert_id>("insertId"),
    wire::defaulted<&AutomationSpec::param>("param"),
    wire::required<&AutomationSpec::min>("min"),
    wire::required<&AutomationSpec::max>("max"),
    wire::required<&AutomationSpec::points>("points")).spelling_null_as(unit_value);

constexpr auto note_shape = wire::record<NoteSpec>(
    "struct NoteSpec",
    wire::required<&NoteSpec::on>("on"),
    wire::required<&NoteSpec::off>("off"),
    wire::required<&NoteSpec::pitch>("pitch"),
    wire::required<&NoteSpec::velocity>("velocity")).spelling_null_as(unit_value);

constexpr auto clip_shape = wire::record<ClipSpec>(
    "struct ClipSpec",
    wire::required<&ClipSpec::key>("key"),
    wire::required<&ClipSpec::start>("start"),
    wire::required<&ClipSpec::offset>("offset"),
    wire::required<&ClipSpec::length>("length"),
    wire::required<&ClipSpec::gain>("gain")).spelling_null_as(unit_value);

// This shape and the next two set no null spelling themselves; instrument_shape, which chooses
// among them, sets it for the instrument.
constexpr auto synth_shape = wire::record<InstrumentSpec::Synth>(
    "struct variant InstrumentSpec::Synth",
    wire::required<&InstrumentSpec::Synth::preset>("preset"));

constexpr auto gm_shape = wire::record<InstrumentSpec::Gm>(
    "struct variant InstrumentSpec::Gm",
    wire::required<&InstrumentSpec::Gm::program>("program"),
    wire::required<&InstrumentSpec::Gm::bank>("bank"));

// "state" may be left out of the array form too, like every other member with a default here.
constexpr auto native_shape = wire::record<InstrumentSpec::Native>(
    "struct variant InstrumentSpec::Native",
    wire::required<&InstrumentSpec::Native::plugin_id>("pluginId"),
    wire::defaulted<&InstrumentSpec::Native::state>("state"));

// The three record shapes must be defined above this one, because they are template arguments
// here. The value of "kind" decides which keys are required: with "gm" both "program" and "bank"
// must follow, while with "native" the "pluginId" is enough. A new kind of instrument needs its
// own shape and an entry in this list.
constexpr auto instrument_shape = wire::tagged<InstrumentSpec::Kind>(
    "kind", "internally tagged enum InstrumentSpec",
    wire::kind<InstrumentSpec::Kind, synth_shape>("synth"),
    wire::kind<InstrumentSpec::Kind, gm_shape>("gm"),
    wire::kind<InstrumentSpec::Kind, native_shape>("native")).spelling_null_as(unit_value);

// The five mixer members are required and the six after them may be left out. The shape does not
// tie clips, notes and instrument to one another, so a lane with none of them, or with all three,
// has an acceptable set of keys.
constexpr auto lane_shape = wire::record<LaneSpec>(
    "struct LaneSpec",
    wire::required<&LaneSpec::id>("id"),
    wire::required<&LaneSpec::gain>("gain"),
    wire::required<&LaneSpec::pan>("pan"),
    wire::required<&LaneSpec::mute>("mute"),
    wire::required<&LaneSpec::solo>("solo"),
    wire::defaulted<&LaneSpec::clips>("clips"),
    wire::defaulted<&LaneSpec::instrument>("instrument"),
    wire::defaulted<&LaneSpec::notes>("notes"),
    wire::defaulted<&LaneSpec::inserts>("inserts"),
    wire::defaulted<&LaneSpec::sends>("sends"),
    wire::defaulted<&LaneSpec::automation>("automation")).spelling_null_as(unit_value);

constexpr auto bus_shape = wire::record<BusSpec>(
    "struct BusSpec",
    wire::required<&BusSpec::id>("id"),
    wire::required<&BusSpec::return_level>("returnLevel"),
    wire::defaulted<&BusSpec::inserts>("inserts")).spelling_null_as(unit_value);

// "lanes" is required, so an empty object is refused as a project, while "buses" and
// "masterInserts" may be missing.
constexpr auto project_shape = wire::record<ProjectSpec>(
    "struct ProjectSpec",
    wire::required<&ProjectSpec::lanes>("lanes"),
    wire::defaulted<&ProjectSpec::buses>("buses"),
    wire::defaulted<&ProjectSpec::master_inserts>("masterInserts")).spelling_null_as(unit_value);

}  // namespace

wire::Status read_value(wire::Value value, ProjectSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, project_shape, context);
}
wire::Status read_value(wire::Value value, LaneSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, lane_shape, context);
}
wire::Status read_value(wire::Value value, BusSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, bus_shape, context);
}
wire::Status read_value(wire::Value value, ClipSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, clip_shape, context);
}
wire::Status read_value(wire::Value value, NoteSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, note_shape, context);
}
wire::Status read_value(wire::Value value, AutomationSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, automation_shape, context);
}
wire::Status read_value(wire::Value value, PointSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, point_shape, context);
}
// The target is out.kind rather than out, because the rule is declared for InstrumentSpec::Kind.
// Synth, Gm and Native have no overload of their own here: their shapes are reached through this
// rule.
wire::Status read_value(wire::Value value, InstrumentSpec& out, const wire::Context& context) {
  return wire::read_tagged(value, out.kind, instrument_shape, context);
}

}  // namespace native_engine::project
