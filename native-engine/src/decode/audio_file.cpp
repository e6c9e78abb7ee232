#include "audio_file.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

namespace native_engine::audio_file {

namespace {

// The read-ahead buffer between the source and the demuxer.
constexpr int kReadAhead = 65536;

// The containers that are read. Anything else that FFmpeg would detect (playlists, concat scripts,
// image sequences, network formats...) is refused, so no upload can make a demuxer open another
// file or a URL.
constexpr const char* kDemuxers = "wav,flac,mp3,aac,mov,ogg";

struct Codec {
  AVCodecID id;
  const char* decoder;
};

// The codecs that are decoded, each with the one decoder that decodes it.
constexpr std::array kCodecs{
    Codec{AV_CODEC_ID_PCM_U8, "pcm_u8"},       Codec{AV_CODEC_ID_PCM_S8, "pcm_s8"},
    Codec{AV_CODEC_ID_PCM_S16LE, "pcm_s16le"}, Codec{AV_CODEC_ID_PCM_S16BE, "pcm_s16be"},
    Codec{AV_CODEC_ID_PCM_S24LE, "pcm_s24le"}, Codec{AV_CODEC_ID_PCM_S24BE, "pcm_s24be"},
    Codec{AV_CODEC_ID_PCM_S32LE, "pcm_s32le"}, Codec{AV_CODEC_ID_PCM_S32BE, "pcm_s32be"},
    Codec{AV_CODEC_ID_PCM_F32LE, "pcm_f32le"}, Codec{AV_CODEC_ID_PCM_F32BE, "pcm_f32be"},
    Codec{AV_CODEC_ID_PCM_F64LE, "pcm_f64le"}, Codec{AV_CODEC_ID_PCM_F64BE, "pcm_f64be"},
    Codec{AV_CODEC_ID_PCM_ALAW, "pcm_alaw"},   Codec{AV_CODEC_ID_PCM_MULAW, "pcm_mulaw"},
    Codec{AV_CODEC_ID_FLAC, "flac"},           Codec{AV_CODEC_ID_ALAC, "alac"},
    Codec{AV_CODEC_ID_MP1, "mp1float"},        Codec{AV_CODEC_ID_MP2, "mp2float"},
    Codec{AV_CODEC_ID_MP3, "mp3float"},        Codec{AV_CODEC_ID_AAC, "aac"},
    Codec{AV_CODEC_ID_VORBIS, "vorbis"},
};

// Opus counts as lossy for storage even though it is not decoded.
bool is_lossy(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_OPUS: return true;
    default: return false;
  }
}

// Beyond what any lossy encode at a usable bit rate reaches (about 12 frames per byte for 32 kbit/s
// MP3 at 48 kHz, 16 for 24 kbit/s AAC); files that compress harder, like long silences in FLAC,
// only make the storage grow past its reservation.
constexpr std::uint64_t kDensestFramesPerByte = 32;

const Codec* find_codec(AVCodecID id) {
  for (const auto& codec : kCodecs)
    if (codec.id == id) return &codec;
  return nullptr;
}

std::string codec_whitelist() {
  std::string list;
  for (const auto& codec : kCodecs) {
    if (!list.empty()) list += ',';
    list += codec.decoder;
  }
  return list;
}

std::string error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);  // a code it does not know still gets a text
  return buffer;
}

std::unexpected<Failure> fail(Stage stage, int code) { return std::unexpected(Failure{stage, error_text(code)}); }

// Only letters and digits can match a demuxer's extension list, and a name made of them cannot
// look like a protocol or a path to anything that might still read it.
bool plain_hint(std::string_view hint) {
  return !hint.empty() && std::all_of(hint.begin(), hint.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The byte source as FFmpeg's I/O callbacks see it; keeps the position that relative seeks need.
struct SourceIo {
  std::unique_ptr<Source> source;
  std::uint64_t position = 0;

  static int read(void* opaque, std::uint8_t* buffer, int size) {
    auto& io = *static_cast<SourceIo*>(opaque);
    if (size <= 0) return 0;
    auto got = io.source->read({buffer, static_cast<std::size_t>(size)});
    if (!got) return AVERROR(EIO);
    if (*got == 0) return AVERROR_EOF;
    io.position += *got;
    return static_cast<int>(*got);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto& io = *static_cast<SourceIo*>(opaque);
    const auto size = io.source->size();
    if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(size);
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = static_cast<std::int64_t>(io.position); break;
      case SEEK_END: base = static_cast<std::int64_t>(size); break;
      default: return AVERROR(EINVAL);
    }
    if (offset > std::numeric_limits<std::int64_t>::max() - base) return AVERROR(EINVAL);
    const auto target = base + offset;
    if (target < 0 || !io.source->seek(static_cast<std::uint64_t>(target))) return AVERROR(EINVAL);
    io.position = static_cast<std::uint64_t>(target);
    return target;
  }
};

// Nested opens (data references, playlists, chained files) are refused whatever the demuxer.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Appends a frame's channels 0 and 1 (or 0 twice) as floats, for one sample type.
template <class T, class Convert>
void reduce(const AVFrame& frame, int channels, bool planar, float* out, Convert convert) {
  const auto frames = static_cast<std::size_t>(frame.nb_samples);
  if (planar) {
    const auto* left = reinterpret_cast<const T*>(frame.extended_data[0]);
    const auto* right = channels >= 2 ? reinterpret_cast<const T*>(frame.extended_data[1]) : left;
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = convert(left[i]);
      out[2 * i + 1] = convert(right[i]);
    }
  } else {
    const auto* data = reinterpret_cast<const T*>(frame.extended_data[0]);
    const auto stride = static_cast<std::size_t>(channels);
    const std::size_t second = channels >= 2 ? 1 : 0;
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = convert(data[i * stride]);
      out[2 * i + 1] = convert(data[i * stride + second]);
    }
  }
}

// FFmpeg's standard conversions to float at full scale 1.0.
bool reduce_any(const AVFrame& frame, int channels, float* out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      reduce<std::uint8_t>(frame, channels, planar, out, [](std::uint8_t v) { return (static_cast<int>(v) - 128) * (1.0f / 128); });
      return true;
    case AV_SAMPLE_FMT_S16:
      reduce<std::int16_t>(frame, channels, planar, out, [](std::int16_t v) { return v * (1.0f / 32768); });
      return true;
    case AV_SAMPLE_FMT_S32:
      reduce<std::int32_t>(frame, channels, planar, out, [](std::int32_t v) { return static_cast<float>(v) * (1.0f / 2147483648.0f); });
      return true;
    case AV_SAMPLE_FMT_S64:
      reduce<std::int64_t>(frame, channels, planar, out, [](std::int64_t v) { return static_cast<float>(v) * (1.0f / 9223372036854775808.0f); });
      return true;
    case AV_SAMPLE_FMT_FLT:
      reduce<float>(frame, channels, planar, out, [](float v) { return v; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      reduce<double>(frame, channels, planar, out, [](double v) { return static_cast<float>(v); });
      return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
  if (position_ >= bytes_.size()) return 0;
  const auto count = std::min<std::uint64_t>(out.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, out.begin());
  position_ += count;
  return static_cast<std::size_t>(count);
}

bool MemorySource::seek(std::uint64_t position) {
  position_ = position;
  return true;
}

std::string out_of_memory_text() { return error_text(AVERROR(ENOMEM)); }

struct Reader::State {
  SourceIo io;
  AVIOContext* pb = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool draining = false;  // the decoder was told the stream ended; it only hands out what it holds
  bool ended = false;     // nothing more comes, whatever the decoder still holds
  int block_rate = 0;     // the sample rate of the first decoded block
  Track track;
  // One conversion buffer for the whole read, regrown only when a block needs more room.
  std::vector<float> stereo;

  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);  // leaves the custom I/O context to us
    if (pb) av_freep(&pb->buffer);
    avio_context_free(&pb);
  }
};

Reader::Reader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

const Track& Reader::track() const noexcept { return state_->track; }

std::expected<Reader, Failure> Reader::open(std::unique_ptr<Source> source, std::string_view extension_hint) {
  // FFmpeg's own messages would break the one-line log format, and crafted files could flood the
  // log with them; every failure reaches the caller as its text instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto state = std::make_unique<State>();
  state->io.source = std::move(source);
  const auto source_size = state->io.source->size();

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadAhead));
  if (!buffer) return fail(Stage::detect, AVERROR(ENOMEM));
  state->pb = avio_alloc_context(buffer, kReadAhead, 0, &state->io, &SourceIo::read, nullptr, &SourceIo::seek);
  if (!state->pb) {
    av_free(buffer);
    return fail(Stage::detect, AVERROR(ENOMEM));
  }

  state->format = avformat_alloc_context();
  if (!state->format) return fail(Stage::detect, AVERROR(ENOMEM));
  state->format->pb = state->pb;
  state->format->flags |= AVFMT_FLAG_CUSTOM_IO;  // closing the context leaves the I/O context to us
  state->format->io_open = &refuse_open;
  state->format->format_whitelist = av_strdup(kDemuxers);
  state->format->codec_whitelist = av_strdup(codec_whitelist().c_str());
  state->format->protocol_whitelist = av_strdup("none");
  if (!state->format->format_whitelist || !state->format->codec_whitelist || !state->format->protocol_whitelist)
    return fail(Stage::detect, AVERROR(ENOMEM));

  // No gapless trimming: MP4 edit lists are not applied, so the priming samples stay.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "ignore_editlist", "1", 0);
  // The name is only a format hint: FFmpeg looks at its extension and never opens it.
  const std::string url = plain_hint(extension_hint) ? "upload." + std::string(extension_hint) : "upload";
  int result = avformat_open_input(&state->format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (result < 0) return fail(Stage::detect, result);  // the format context is freed already
  if ((result = avformat_find_stream_info(state->format, nullptr)) < 0) return fail(Stage::detect, result);

  // The first audio track; pictures (cover art of MP3 and MP4 files) may come before it.
  AVStream* stream = nullptr;
  for (unsigned i = 0; i < state->format->nb_streams; ++i) {
    auto* candidate = state->format->streams[i];
    if (!stream && candidate->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream = candidate;
    else candidate->discard = AVDISCARD_ALL;
  }
  if (!stream) return std::unexpected(Failure{Stage::no_track, {}});
  state->stream = stream->index;
  const auto* parameters = stream->codecpar;
  if (parameters->sample_rate <= 0) return std::unexpected(Failure{Stage::no_rate, {}});

  const auto* codec = find_codec(parameters->codec_id);
  const AVCodec* decoder = codec ? avcodec_find_decoder_by_name(codec->decoder) : nullptr;
  if (!decoder) return fail(Stage::no_decoder, AVERROR_DECODER_NOT_FOUND);
  state->decoder = avcodec_alloc_context3(decoder);
  if (!state->decoder) return fail(Stage::no_decoder, AVERROR(ENOMEM));
  if ((result = avcodec_parameters_to_context(state->decoder, parameters)) < 0) return fail(Stage::no_decoder, result);
  // Encoder delay and padding are handed out rather than cut, and decoded data is not verified.
  state->decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  state->decoder->err_recognition = 0;
  state->decoder->pkt_timebase = stream->time_base;
  if ((result = avcodec_open2(state->decoder, decoder, nullptr)) < 0) return fail(Stage::no_decoder, result);

  state->packet = av_packet_alloc();
  state->frame = av_frame_alloc();
  if (!state->packet || !state->frame) return fail(Stage::no_decoder, AVERROR(ENOMEM));

  auto& track = state->track;
  track.sample_rate = static_cast<std::uint32_t>(parameters->sample_rate);
  track.lossy = is_lossy(parameters->codec_id);
  const int bits = parameters->bits_per_raw_sample > 0 ? parameters->bits_per_raw_sample : parameters->bits_per_coded_sample;
  track.declared_bits = bits > 0 ? static_cast<unsigned>(bits) : 0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0) {
    const auto frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, parameters->sample_rate});
    if (frames > 0) track.declared_frames = static_cast<std::uint64_t>(frames);
  }
  if (const int pcm_bits = av_get_bits_per_sample(parameters->codec_id); pcm_bits > 0) {
    const auto channels = static_cast<std::uint64_t>(std::max(1, parameters->ch_layout.nb_channels));
    track.frames_bound = source_size / std::max<std::uint64_t>(1, channels * static_cast<std::uint64_t>(pcm_bits) / 8);
  } else {
    track.frames_bound = source_size > std::numeric_limits<std::uint64_t>::max() / kDensestFramesPerByte
                             ? std::numeric_limits<std::uint64_t>::max()
                             : source_size * kDensestFramesPerByte;
  }
  return Reader(std::move(state));
}

std::expected<std::optional<Block>, Failure> Reader::next() {
  auto& s = *state_;
  if (s.ended) return std::nullopt;
  for (;;) {
    int result = avcodec_receive_frame(s.decoder, s.frame);
    if (result >= 0) {
      // Decoders that take new headers in-band (Vorbis in a chained Ogg stream) change their rate
      // mid-stream; such a stream ends where its parameters change. The first block's rate is the
      // reference rather than the declared one, which implicit HE-AAC declares at half.
      if (s.block_rate == 0) s.block_rate = s.frame->sample_rate;
      if (s.frame->sample_rate != s.block_rate) {
        av_frame_unref(s.frame);
        s.ended = true;
        return std::nullopt;
      }
      const int channels = std::max(1, s.frame->ch_layout.nb_channels);
      const auto frames = static_cast<std::size_t>(std::max(0, s.frame->nb_samples));
      if (frames == 0) {
        av_frame_unref(s.frame);
        continue;
      }
      try {
        if (s.stereo.size() < 2 * frames) s.stereo.resize(2 * frames);
      } catch (const std::bad_alloc&) {
        av_frame_unref(s.frame);
        return fail(Stage::decode, AVERROR(ENOMEM));
      }
      const bool converted = reduce_any(*s.frame, channels, s.stereo.data());
      av_frame_unref(s.frame);
      if (!converted) return fail(Stage::decode, AVERROR_PATCHWELCOME);
      return Block{std::span<const float>(s.stereo.data(), 2 * frames), channels};
    }
    if (result == AVERROR_EOF) {
      s.ended = true;
      return std::nullopt;
    }
    if (result == AVERROR_INVALIDDATA) continue;  // a malformed packet: left out, nothing in its place
    if (result != AVERROR(EAGAIN)) return fail(Stage::decode, result);
    if (s.draining) {
      s.ended = true;
      return std::nullopt;
    }

    result = av_read_frame(s.format, s.packet);
    if (result < 0) {
      // The readers report the end of the bytes (also inside a packet) as an end of file or as an
      // error once the input is exhausted; either way the stream ends there.
      // A source that failed also leaves the I/O context at its end, with the failure kept apart.
      const auto* pb = s.format->pb;
      if (pb->error < 0 && pb->error != AVERROR_EOF) return fail(Stage::read, pb->error);
      if (result != AVERROR_EOF && !avio_feof(s.format->pb)) return fail(Stage::read, result);
      s.draining = true;
      avcodec_send_packet(s.decoder, nullptr);
      continue;
    }
    if (s.packet->stream_index != s.stream) {
      av_packet_unref(s.packet);
      continue;
    }
    // New codec parameters mid-stream (a chained Ogg stream, a second MP4 sample description)
    // would need a fresh decoder: the stream is taken as ended there.
    if (av_packet_get_side_data(s.packet, AV_PKT_DATA_NEW_EXTRADATA, nullptr) ||
        av_packet_get_side_data(s.packet, AV_PKT_DATA_PARAM_CHANGE, nullptr)) {
      av_packet_unref(s.packet);
      s.draining = true;
      avcodec_send_packet(s.decoder, nullptr);
      continue;
    }
    result = avcodec_send_packet(s.decoder, s.packet);
    av_packet_unref(s.packet);
    if (result == AVERROR_INVALIDDATA) continue;
    if (result < 0) return fail(Stage::decode, result);
  }
}

}  // namespace native_engine::audio_file
