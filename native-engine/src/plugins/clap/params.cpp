// The parameter list of a CLAP plug-in through "clap.params".
#include "plugins/clap/instance.hpp"

#include <cstring>
#include <string_view>

#include "base/text.hpp"

namespace native_engine::plugins::clap {

std::vector<ParamInfo> Instance::params_main() {
  std::vector<ParamInfo> list;
  const auto* params = extension<abi::clap_plugin_params>(abi::params_id);
  if (params == nullptr || params->count == nullptr) return list;
  const std::uint32_t count = params->count(plugin_);
  for (std::uint32_t index = 0; index < count; ++index) {
    abi::clap_param_info info;
    std::memset(&info, 0, sizeof info);
    if (params->get_info == nullptr || !params->get_info(plugin_, index, &info)) continue;
    if ((info.flags & (abi::param_is_hidden | abi::param_is_readonly)) != 0) continue;
    // A plug-in that answers without writing leaves the default in place; its answer is not trusted.
    double value = info.default_value;
    if (params->get_value != nullptr) params->get_value(plugin_, info.id, &value);
    // The name ends at its first NUL or at the end of its field, whichever comes first.
    const std::string_view name(info.name, ::strnlen(info.name, sizeof info.name));
    list.push_back(ParamInfo{info.id, native_engine::text::repair_utf8(name), static_cast<float>(info.min_value),
                             static_cast<float>(info.max_value), static_cast<float>(info.default_value),
                             static_cast<float>(value), ""});
  }
  return list;
}

}  // namespace native_engine::plugins::clap
