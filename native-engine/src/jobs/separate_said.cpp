/*
 * Turns one output line into a `Said`: `read_said` parses the JSON, the record shape maps its keys
 * to members, and the `StemFiles` reader fills the stems.
 */
#include "jobs/separate_said.hpp"

namespace native_engine::separate {
namespace {

constexpr auto said_shape = wire::record<Said>(
    "struct Said",
    wire::defaulted<&Said::phase>("phase"),
    wire::defaulted<&Said::progress>("progress"),
    wire::defaulted<&Said::error>("error"),
    wire::defaulted<&Said::stems>("stems"),
    wire::defaulted<&Said::seconds>("seconds"));

}  // namespace

wire::Status read_value(wire::Value value, StemFiles& out, const wire::Context& context) {
  if (value.kind() != wire::Kind::object) return std::unexpected(wire::invalid_type(value, "a map", context));
  out.clear();
  for (const auto [name, entry] : value.members()) {
    std::string file;
    // The first entry that is not a string fails the whole line, so no partial stem list gets
    // through.
    if (auto status = wire::read_value(entry, file, context); !status) return status;
    out.insert_or_assign(std::string(name), std::move(file));
  }
  return {};
}

wire::Status read_value(wire::Value value, Said& out, const wire::Context& context) {
  return wire::read_record(value, out, said_shape, context);
}

Said read_said(std::string_view line) {
  auto document = wire::parse(line);
  // An empty `Said` has neither error nor phase, so `follow_tool` passes over such a line.
  if (!document) return {};
  auto said = wire::read<Said>(document->root());
  return said ? std::move(*said) : Said{};
}

}  // namespace native_engine::separate
