// plugin_records: the JSON forms of the plug-in records that pages and the scan cache see. Any
// thread; they allocate. Apart from the records, so that the real-time side never depends on wire.
#pragma once

#include "plugins/plugins.hpp"
#include "wire/wire.hpp"

namespace native_engine::plugins {

// {"id","name","vendor","kind","format"} and {"id","name","min","max","default","value","unit"}.
void write(wire::Writer& out, const PluginInfo& info);
void write(wire::Writer& out, const ParamInfo& param);

}  // namespace native_engine::plugins
