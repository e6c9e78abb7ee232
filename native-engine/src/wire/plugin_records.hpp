// plugin_records: the JSON forms of the plug-in records. `PluginInfo` is written as {"id", "name",
// "vendor", "kind", "format"} (pages' "plugins" lists, the scan child's answer, the scan cache)
// and read back from the scan child and the cache; `ParamInfo` is written as {"id", "name", "min",
// "max", "default", "value", "unit"} and never read. Kept apart from plugins.hpp so that
// real-time code that holds plug-ins does not pull in the JSON layer.
//
// Threads: any; pure functions. Allocate.
#pragma once

#include <string>
#include <vector>

#include "plugins/plugins.hpp"
#include "wire/read_records.hpp"
#include "wire/writer.hpp"

namespace native_engine::plugins {

void write(wire::Writer& out, const PluginInfo& info);
void write(wire::Writer& out, const ParamInfo& param);

// A list of `PluginInfo` as one compact JSON array.
std::string plugin_list_text(const std::vector<PluginInfo>& list);

// Reads a `PluginInfo` from an object: all five keys required, each a string, in any order; a
// missing or repeated key is refused with the reader's text naming it; other keys are skipped.
wire::Status read_value(wire::Value value, PluginInfo& out, const wire::Context& context);

}  // namespace native_engine::plugins
