#include "audio.hpp"

#include <FLAC++/encoder.h>
#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "decode/audio_file.hpp"
#include "decode/file_source.hpp"

namespace orvalune_ml::audio {

namespace {

namespace decode = native_engine::audio_file;

// No more than three hours are reserved up front from what a header claims; longer songs grow.
constexpr std::uint64_t kLongestReservedSeconds = 10800;

// Frames the converter is fed per call.
constexpr std::size_t kResampleChunk = 4096;

constexpr std::uint32_t kFlacBlock = 4096;
constexpr std::uint32_t kFlacBits = 24;
constexpr float kFullScale24 = 8388607.0f;  // 2^23 - 1, so that -1.0 and 1.0 are mirror images
// Frames interleaved and handed to the encoder at a time; the stream is the same for any size.
constexpr std::size_t kFlacFeedFrames = 16 * kFlacBlock;

// The part of the file name after its last '.', unless that dot begins the name. Only a hint for
// format detection, which the decode core takes only when it is plain letters and digits.
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string describe(const decode::Failure& failure) {
  switch (failure.stage) {
    case decode::Stage::detect: return "not an audio file this app reads: " + failure.detail;
    case decode::Stage::no_track: return "the file has no audio";
    case decode::Stage::no_rate: return "the file does not say its sample rate";
    case decode::Stage::no_decoder: return "cannot decode it: " + failure.detail;
    case decode::Stage::read: return "reading it failed: " + failure.detail;
    case decode::Stage::decode: break;
  }
  return "decoding it failed: " + failure.detail;
}

// Reserves room for what the header says the song holds, when that is believable; a reservation
// that fails only means the channels grow as the blocks come.
void reserve_declared(const decode::Track& track, Stereo& signal) {
  if (!track.declared_frames) return;
  const auto frames = std::min({*track.declared_frames, track.frames_bound,
                                std::uint64_t{track.sample_rate} * kLongestReservedSeconds});
  try {
    signal.left.reserve(static_cast<std::size_t>(frames));
    signal.right.reserve(static_cast<std::size_t>(frames));
  } catch (const std::bad_alloc&) {
  }
}

std::expected<Stereo, std::string> decode_all(decode::Reader& reader) {
  Stereo signal;
  reserve_declared(reader.track(), signal);
  try {
    for (;;) {
      auto block = reader.next();
      if (!block) return std::unexpected(describe(block.error()));
      if (!*block) break;
      const auto stereo = (*block)->stereo;
      for (std::size_t i = 0; i < stereo.size(); i += 2) {
        signal.left.push_back(stereo[i]);
        signal.right.push_back(stereo[i + 1]);
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected("decoding it failed: " + decode::out_of_memory_text());
  }
  return signal;
}

std::string system_error(int error) { return std::strerror(error); }

struct SoxrDelete {
  void operator()(soxr_t converter) const noexcept { soxr_delete(converter); }
};
using Converter = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDelete>;

// The FLAC stream as it is encoded, kept in memory. The encoder seeks back at the end to complete
// the stream header (total length, checksum), so the buffer is written in place, not only appended.
class MemoryEncoder final : public FLAC::Encoder::Stream {
public:
  std::vector<FLAC__byte> bytes;

private:
  FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t count, uint32_t, uint32_t) override {
    try {
      if (position_ + count > bytes.size()) bytes.resize(position_ + count);
    } catch (const std::bad_alloc&) {
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    std::copy_n(buffer, count, bytes.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += count;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  FLAC__StreamEncoderSeekStatus seek_callback(FLAC__uint64 offset) override {
    if (offset > bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    position_ = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  FLAC__StreamEncoderTellStatus tell_callback(FLAC__uint64* offset) override {
    *offset = position_;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

  std::size_t position_ = 0;
};

FLAC__int32 to_24_bit(float sample) noexcept {
  if (std::isnan(sample)) return 0;
  return static_cast<FLAC__int32>(std::round(std::clamp(sample, -1.0f, 1.0f) * kFullScale24));
}

std::expected<std::vector<FLAC__byte>, std::string> encode_flac(const Stereo& signal) {
  const auto frames = std::min(signal.left.size(), signal.right.size());
  MemoryEncoder encoder;
  if (!encoder) return std::unexpected(std::string("FLAC settings: the encoder cannot be made"));
  // The library's standard settings (its default compression level) with the block size fixed.
  const bool set = encoder.set_channels(2) && encoder.set_bits_per_sample(kFlacBits) &&
                   encoder.set_sample_rate(kRate) && encoder.set_blocksize(kFlacBlock) &&
                   encoder.set_total_samples_estimate(frames);
  if (!set) return std::unexpected("FLAC settings: " + std::string(encoder.get_state().as_cstring()));
  if (const auto status = encoder.init(); status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    if (status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
      return std::unexpected("FLAC settings: " + std::string(encoder.get_state().as_cstring()));
    return std::unexpected("FLAC settings: " + std::string(FLAC__StreamEncoderInitStatusString[status]));
  }

  const auto failed = [&] { return std::unexpected("FLAC encoding failed: " + std::string(encoder.get_state().as_cstring())); };
  std::vector<FLAC__int32> interleaved(2 * std::min(frames, kFlacFeedFrames));
  for (std::size_t start = 0; start < frames; start += kFlacFeedFrames) {
    const auto count = std::min(kFlacFeedFrames, frames - start);
    for (std::size_t i = 0; i < count; ++i) {
      interleaved[2 * i] = to_24_bit(signal.left[start + i]);
      interleaved[2 * i + 1] = to_24_bit(signal.right[start + i]);
    }
    if (!encoder.process_interleaved(interleaved.data(), static_cast<uint32_t>(count))) return failed();
  }
  if (!encoder.finish()) return failed();
  return std::move(encoder.bytes);
}

// Creates the file or replaces its contents with `bytes`.
std::expected<void, std::string> write_file(const std::string& path, const std::vector<FLAC__byte>& bytes) {
  const auto fail = [&](int error) { return std::unexpected("cannot write " + path + ": " + system_error(error)); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto got = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    written += static_cast<std::size_t>(got);
  }
  // A full disk or a network file system may only say so when the file is closed.
  if (::close(fd) != 0) return fail(errno);
  return {};
}

}  // namespace

std::expected<Stereo, std::string> read(const std::string& path) {
  auto source = decode::FileSource::open(path);
  if (!source) return std::unexpected("cannot open " + path + ": " + source.error());
  auto reader = decode::Reader::open(std::move(*source), extension_of(path));
  if (!reader) return std::unexpected(describe(reader.error()));
  const auto rate = reader->track().sample_rate;
  auto signal = decode_all(*reader);
  if (!signal) return signal;
  if (signal->frames() == 0) return std::unexpected(std::string("the file has no audio"));
  if (rate == kRate) return signal;
  return resample(*signal, rate);
}

std::expected<Stereo, std::string> resample(const Stereo& signal, std::uint32_t rate) {
  // The converter takes a rate of 0 as "set later" rather than refusing it.
  if (rate == 0) return std::unexpected(std::string("cannot resample: the input rate is 0 Hz"));
  soxr_error_t error = nullptr;
  const auto io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const auto quality = soxr_quality_spec(SOXR_HQ, 0);
  const auto runtime = soxr_runtime_spec(1);
  Converter converter(soxr_create(rate, kRate, 2, &error, &io, &quality, &runtime));
  if (error || !converter) return std::unexpected("cannot resample: " + std::string(error ? error : "no converter"));

  // soxr hands out its output already aligned with the input (its filter delay is held back, not
  // emitted), so no leading frames are dropped: output frame 0 is input frame 0.
  const std::uint64_t input = std::min(signal.left.size(), signal.right.size());
  const auto expected = static_cast<std::size_t>(input * kRate / rate);
  Stereo out;
  try {
    out.left.resize(expected);
    out.right.resize(expected);
  } catch (const std::bad_alloc&) {
    return std::unexpected("resampling failed: " + system_error(ENOMEM));
  }
  std::size_t produced = 0;
  const auto failed = [](soxr_error_t e) { return std::unexpected("resampling failed: " + std::string(e)); };

  for (std::size_t start = 0; start < input && produced < expected; start += kResampleChunk) {
    const auto count = std::min<std::size_t>(kResampleChunk, input - start);
    std::size_t consumed = 0;
    while (consumed < count && produced < expected) {
      const float* in[2] = {signal.left.data() + start + consumed, signal.right.data() + start + consumed};
      float* to[2] = {out.left.data() + produced, out.right.data() + produced};
      std::size_t used = 0, made = 0;
      if (auto e = soxr_process(converter.get(), in, count - consumed, &used, to, expected - produced, &made)) return failed(e);
      if (used == 0 && made == 0) return failed("the converter stopped taking input");
      consumed += used;
      produced += made;
    }
  }
  // The end of the input: the converter completes the tail it holds back.
  while (produced < expected) {
    float* to[2] = {out.left.data() + produced, out.right.data() + produced};
    std::size_t made = 0;
    if (auto e = soxr_process(converter.get(), nullptr, 0, nullptr, to, expected - produced, &made)) return failed(e);
    if (made == 0) break;
    produced += made;
  }
  out.left.resize(produced);
  out.right.resize(produced);
  return out;
}

std::expected<void, std::string> write_flac(const std::string& path, const Stereo& signal) {
  auto bytes = encode_flac(signal);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_file(path, *bytes);
}

}  // namespace orvalune_ml::audio
