/*
 * Offers the graph one raw 32-bit float format at a fixed rate and channel count and connects the
 * stream inactive, so its owner must activate it before cycles run.
 */
#include "device/backends/pipewire/stream_format.hpp"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

namespace native_engine::pipewire {

int connect_float_stream(pw_stream* stream, pw_direction direction, std::uint32_t rate, std::uint32_t channels) {
  std::uint8_t pod[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, pod, sizeof pod);
  spa_audio_info_raw raw{};
  raw.format = SPA_AUDIO_FORMAT_F32;
  raw.rate = rate;
  raw.channels = channels;
  if (channels == 1) {
    raw.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (channels == 2) {
    raw.position[0] = SPA_AUDIO_CHANNEL_FL;
    raw.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    // Above two channels no speaker layout is claimed, and the positions stay zeroed.
    raw.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
  // Mapped buffers give the process callback a data pointer; RT_PROCESS runs it on the data
  // thread, where it must not block.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
  return pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, 1);
}

}  // namespace native_engine::pipewire
