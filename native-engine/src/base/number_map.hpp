// number_map: the name-to-number map that sends and insert parameters travel in (bus id or
// parameter name to a value). Plain data: the JSON reader that fills one lives in wire.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace native_engine {

using NumberMap = std::map<std::string, float, std::less<>>;

}  // namespace native_engine
