#include "wire/plugin_records.hpp"

namespace native_engine::plugins {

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

}  // namespace native_engine::plugins
