// stereo_frame: one captured stereo frame, the item of the input's monitor and record rings. The
// rings move whole frames, so a reader on another thread never sees half of one: a left sample
// can never be taken for a right one.
#pragma once

namespace native_engine::input {

struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;
  friend bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

}  // namespace native_engine::input
