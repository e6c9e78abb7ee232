// pro_audio: the output thread's real-time scheduling, as the "Pro Audio" multimedia task gives it
// on Windows: here the system's real-time class at a high priority, and back to the thread's
// previous policy when the task is left.
//
// Threads: the output thread joins and leaves for itself; a task never moves to another thread.
#pragma once

#include <optional>

#include "device/real_time.hpp"

namespace native_engine::wasapi_low {

using ProAudioTask = audio::RealTimeTask;

// Joins the calling thread to the task; none when the system refuses.
inline std::optional<ProAudioTask> pro_audio_priority() noexcept { return audio::real_time_priority(); }

}  // namespace native_engine::wasapi_low
