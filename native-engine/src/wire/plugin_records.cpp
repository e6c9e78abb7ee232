/*
 * Carries plug-in records to and from JSON. Each write overload appends one object to the caller's
 * Writer, the list function puts such objects into an array of its own, and read_value hands a
 * parsed value to read_record with a constant table pairing keys with fields.
 */
#include "wire/plugin_records.hpp"

namespace native_engine::plugins {
namespace {

// These keys must match the ones write() emits for PluginInfo, or lists and caches written here
// would no longer read back.
constexpr auto plugin_info_shape = wire::record<PluginInfo>(
    "struct PluginInfo", wire::required<&PluginInfo::id>("id"), wire::required<&PluginInfo::name>("name"),
    wire::required<&PluginInfo::vendor>("vendor"), wire::required<&PluginInfo::kind>("kind"),
    wire::required<&PluginInfo::format>("format"));

}  // namespace

void write(wire::Writer& out, const PluginInfo& info) {
  out.begin_object()
      .member("id", info.id)
      .member("name", info.name)
      .member("vendor", info.vendor)
      .member("kind", info.kind)
      .member("format", info.format)
      .end_object();
}

void write(wire::Writer& out, const ParamInfo& param) {
  out.begin_object()
      .member("id", param.id)
      .member("name", param.name)
      .member("min", param.min)
      .member("max", param.max)
      .member("default", param.default_value)
      .member("value", param.value)
      .member("unit", param.unit)
      .end_object();
}

std::string plugin_list_text(const std::vector<PluginInfo>& list) {
  wire::Writer out;
  out.begin_array();
  for (const auto& info : list) write(out, info);
  out.end_array();
  // The writer gives up its text here, so nothing may be appended after this call.
  return std::move(out).take();
}

wire::Status read_value(wire::Value value, PluginInfo& out, const wire::Context& context) {
  return wire::read_record(value, out, plugin_info_shape, context);
}

}  // namespace native_engine::plugins
