// wire: the engine's one JSON reader and writer, for callers that want all of it. Every text the
// engine sends is made by `Writer` (wire/writer.hpp); every record read from pages, files and peers
// is parsed into a `Document` (wire/parser.hpp) and then read from its values by declarative
// descriptions (wire/read_records.hpp).
#pragma once

#include "wire/parser.hpp"
#include "wire/read_records.hpp"
#include "wire/writer.hpp"
