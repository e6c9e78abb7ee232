/*
 * Reads equaliser bands and inserts from wire values into their records by handing a constant
 * table of members and wire names to wire::read_record, whose status goes back to the caller
 * unchanged. The two names may differ, as eq_bands does from "eqBands", so the strings are the
 * contract with senders. Type texts are stored as sent and gain meaning only in later lookups.
 */
#include "effects.hpp"

namespace native_engine::effects {
namespace {

constexpr auto eq_band_shape = wire::record<EqBandSpec>(
    "struct EqBandSpec",
    wire::required<&EqBandSpec::type>("type"),
    wire::required<&EqBandSpec::frequency>("frequency"),
    wire::required<&EqBandSpec::gain>("gain"),
    wire::required<&EqBandSpec::q>("q"),
    wire::required<&EqBandSpec::enabled>("enabled"));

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
