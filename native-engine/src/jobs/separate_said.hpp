// separate_said: what the separation tool says on its standard output, one status line at a time
// (`Said`), and what it hands back when it delivered (`SeparatedStems`).
//
// Threads: any; plain values. Reading allocates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wire/read_records.hpp"

namespace native_engine::separate {

// Stem name -> file, as the tool names them; a type of its own so that its reader is found.
struct StemFiles : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
};

// One status line. Members in declaration order (also the array form's order); a null is absent.
struct Said {
  std::optional<std::string> phase;  // "loading", "separating", "writing", "done"
  std::optional<float> progress;     // the stage's fraction, 0 to 1
  std::optional<std::string> error;  // the tool's failure text
  std::optional<StemFiles> stems;  // stem name -> written file
  std::optional<double> seconds;     // the song's length

  bool operator==(const Said&) const = default;
};

// What the tool delivered: its stems by name and the song's length (0 when it named none).
struct SeparatedStems {
  StemFiles stems;
  double seconds = 0;
};

// One line read as a `Said`; a line that is not one (not JSON, a wrong type, a key twice, more
// after the value) is the `Said` with nothing in it.
Said read_said(std::string_view line);

// Readers (object or array form). A stems object keeps the later of two entries of one name.
wire::Status read_value(wire::Value value, StemFiles& out, const wire::Context& context);
wire::Status read_value(wire::Value value, Said& out, const wire::Context& context);

}  // namespace native_engine::separate
