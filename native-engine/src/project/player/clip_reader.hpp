// clip_reader: one clip's frames of a lane's block, read from its decoded audio at the clip's own
// rate with linear interpolation. Rendering thread; allocates and locks nothing.
#pragma once

#include <span>

#include "project/player/project_player.hpp"

namespace native_engine::project {

// Adds the clip into the first n = min(left.size(), right.size(), offsets.size(), 4096) frames of
// left and right, for a block whose first frame sounds at project time `start`; offsets[k] is
// k / rate, the output rate's time of frame k into the block (the caller works it out once for all
// the clips of a block). Frame k (time t = start + offsets[k]) takes part when clip start <= t <
// clip end and its source position p = (t - clip start + offset) x the clip's rate lies in [0, last
// stored frame); it then adds the interpolation of source frames floor(p) and floor(p) + 1 (16-bit
// samples scaled by 1/32768) times the clip's gain. Rendering thread.
void add_clip_rt(std::span<float> left, std::span<float> right, const ClipPlay& clip, double start,
                 std::span<const double> offsets) noexcept;

}  // namespace native_engine::project
