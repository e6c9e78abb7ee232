// Pieces of the generated projects that the benchmarks play.
#pragma once

#include <string>
#include <utility>

#include "effects/effects.hpp"
#include "wire/wire.hpp"

namespace bench_support {

// An enabled insert of `type` with the given parameters.
inline native_engine::effects::InsertSpec insert(std::string id, std::string type,
                                                 native_engine::wire::NumberMap params = {}) {
  native_engine::effects::InsertSpec given;
  given.id = std::move(id);
  given.type = std::move(type);
  given.enabled = true;
  given.params = std::move(params);
  return given;
}

}  // namespace bench_support
