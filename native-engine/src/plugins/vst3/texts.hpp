// vst3 texts: the text of the fixed-size character arrays in VST 3 structures, and the plug-in id
// of a class ("vst3:" and the 16 bytes of its class ID as 32 upper-case hexadecimal digits).
//
// Threads: any; pure functions that allocate.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/vst3/vst3_abi.hpp"

namespace native_engine::plugins::vst3 {

// The text up to the first zero (all of it when there is none); ill-formed UTF-8 becomes U+FFFD.
std::string text8(std::span<const char> chars);
// The text up to the first zero unit (all 128 when there is none) as UTF-8; unpaired surrogates
// become U+FFFD.
std::string text16(std::span<const abi::char16, 128> units);

// "vst3:" and the class ID's bytes in order, two upper-case hexadecimal digits each.
std::string plugin_id(const abi::Tuid& cid);
std::string plugin_id(const std::uint8_t (&cid)[16]);
// The class ID of an id: "vst3:" then 32 hexadecimal digits of either case; what follows them is
// not read. None when the id does not read.
std::optional<abi::Tuid> read_plugin_id(std::string_view id);

}  // namespace native_engine::plugins::vst3
