// wire pretty form: a JSON text laid out for people to read, for files that people may open (the
// plug-in scan cache). Two spaces of indentation per level, one member or element per line, ": "
// after each key; an empty array or object stays "[]" or "{}". Everything else (key order, number
// and string forms) is the compact text's own.
//
// Threads: any; pure function. Allocates.
#pragma once

#include <string>
#include <string_view>

namespace native_engine::wire {

// The pretty form of a compact JSON text as `Writer` makes it (no white space outside strings).
std::string pretty(std::string_view compact);

}  // namespace native_engine::wire
