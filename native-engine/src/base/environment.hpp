// environment: the engine's settings that come from environment variables, read as text.
//
// Threads: any; each call reads the environment afresh. Allocates.
#pragma once

#include <optional>
#include <string>

namespace native_engine::environment {

// The variable's value when it is set and valid UTF-8 (an empty value counts as set); else none.
std::optional<std::string> text(const char* name);

}  // namespace native_engine::environment
