// Pieces of the generated projects that the benchmarks play.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "effects/effects.hpp"
#include "media/media.hpp"
#include "project/document/project.hpp"
#include "synth/presets.hpp"
#include "wire/read_records.hpp"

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

// A 16-lane project of `seconds`: ten synth lanes playing chords and lines, six lanes of the clips
// "loop0" to "loop2" (see `add_loops`), a few inserts (equaliser, compressor, chorus, a delay bus,
// a master limiter; no reverb).
inline native_engine::project::ProjectSpec sixteen_lanes(double seconds) {
  namespace project = native_engine::project;
  project::ProjectSpec given;
  given.buses.push_back(project::BusSpec{"echo", 0.6f, {insert("d", "delay", {{"timeMs", 375}, {"mix", 1}})}});
  for (int i = 0; i < 16; ++i) {
    project::LaneSpec lane;
    lane.id = "lane" + std::to_string(i);
    lane.gain = 0.3f;
    lane.pan = static_cast<float>(i % 5) * 0.4f - 0.8f;
    if (i < 10) {
      lane.instrument = project::InstrumentSpec{
          project::InstrumentSpec::Synth{std::string(native_engine::presets::table[i % 6].name)}};
      // Eighth notes at 120 beats per minute; even lanes play three-note chords.
      for (double t = 0; t < seconds; t += 0.25) {
        const int step = static_cast<int>(t * 4);
        const auto root = static_cast<std::uint8_t>(36 + 3 * i + (step * 5) % 12);
        for (int voice = 0; voice < (i % 2 == 0 ? 3 : 1); ++voice)
          lane.notes.push_back(project::NoteSpec{t, t + 0.2, static_cast<std::uint8_t>(root + 4 * voice), 90});
      }
    } else {
      for (double t = 0; t < seconds; t += 4.0)
        lane.clips.push_back(project::ClipSpec{"loop" + std::to_string(i % 3), t, 0.0, 4.0, 0.8f});
    }
    if (i % 4 == 0) lane.inserts.push_back(insert("eq", "eq"));
    if (i % 4 == 1) lane.inserts.push_back(insert("comp", "compressor"));
    if (i == 3 || i == 12) lane.inserts.push_back(insert("ch", "chorus"));
    if (i % 3 == 0) lane.sends["echo"] = 0.3f;
    given.lanes.push_back(std::move(lane));
  }
  given.lanes[0].inserts[0].eq_bands = {{"lowshelf", 120, 3, 0.7f, true}, {"peaking", 2500, -2, 1.2f, true}};
  given.master_inserts.push_back(insert("limit", "limiter"));
  return given;
}

// The three 4-second stereo loops that `sixteen_lanes` plays, decoded into the library.
inline void add_loops(native_engine::media::MediaLibrary& library, std::uint32_t rate) {
  namespace media = native_engine::media;
  for (int k = 0; k < 3; ++k) {
    std::vector<float> samples(2 * 4 * rate);
    for (std::size_t i = 0; i < 4 * rate; ++i) {
      const float t = static_cast<float>(i) / rate;
      samples[2 * i] = 0.4f * std::sin(6.2831853f * (110.0f * (k + 1)) * t);
      samples[2 * i + 1] = 0.4f * std::sin(6.2831853f * (165.0f * (k + 1)) * t);
    }
    const std::string key = "loop" + std::to_string(k);
    library.begin(key);
    library.finish(key, media::ClipAudio{std::move(samples), 4 * rate, rate, false});
  }
}

}  // namespace bench_support
