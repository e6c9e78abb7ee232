// video_encoder: the FFmpeg program that turns a render page's pictures (raw YUV 4:2:0 on its
// standard input) and mix into an MP4 file. `ffmpeg_path` finds it ("ORVALUNE_FFMPEG") or fetches
// it, verified, by the encoder manifest of the download host; `encoder_args` is its whole command
// line with the rate rule; `Encoder` is one running encoder, whose error output a tail thread
// keeps (its last 1500 characters) for the job's failure text.
//
// Threads: the render job's own thread, and per encoder one detached tail thread that shares only
// the tail (a future set once, when the encoder's error output ends) with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"
#include "downloads/download_agent.hpp"
#include "jobs/page_session.hpp"
#include "wire/read_records.hpp"

namespace native_engine::video {

// The platform key of this build's entry in the encoder manifest.
inline constexpr std::string_view encoder_platform = "linux-x64";
// The encoder manifest's place on the download host.
inline constexpr std::string_view encoder_manifest_path = "/downloads/tools/ffmpeg/manifest.json";
// Its whole URL.
std::string encoder_manifest_url();
// The H.264 encoder the command line names.
inline constexpr std::string_view video_codec = "libx264";

struct ManifestFile {
  std::string url;
  std::string sha256;
};

// The encoder manifest: its version (a plain name, part of the file name) and the entry for this
// platform, when it lists one; other platforms' entries are not read.
struct Manifest {
  std::string version;
  std::optional<ManifestFile> here;
};

wire::Status read_value(wire::Value value, ManifestFile& out, const wire::Context& context);
wire::Status read_value(wire::Value value, Manifest& out, const wire::Context& context);

// "ORVALUNE_FFMPEG" when set ("ORVALUNE_FFMPEG points at nothing: {}" when nothing is there),
// else "ffmpeg-{version}" in the "Orvalune/tools" folder of the configuration folder, fetched and
// verified by the manifest at `manifest_url` (read again on every call, as the download, trusting
// `trust`) and made executable. Blocks on the network.
std::expected<std::filesystem::path, std::string> ffmpeg_path(const std::string& manifest_url = encoder_manifest_url(),
                                                              const downloads::Trust& trust = {});

// The rate rule: bitrate B, maxrate M, buffer S and the key-picture distance G.
struct Rates {
  std::uint64_t bitrate = 0;
  std::uint64_t maxrate = 0;
  std::uint64_t bufsize = 0;
  std::uint32_t gop = 1;
};
// The quality factor: 0.16 "very-high", 0.07 "medium", 0.11 anything else. Pure.
double quality_factor(std::string_view quality) noexcept;
Rates rates_for(const StartHeader& header, std::string_view quality) noexcept;
// The fewest decimal digits that read back to `fps`, without a fraction when it is whole. Pure.
std::string rate_text(double fps);

// The encoder's arguments, in order. Pure.
std::vector<std::string> encoder_args(const StartHeader& header, const std::optional<std::filesystem::path>& mix,
                                      std::string_view quality, const std::filesystem::path& output);

class Encoder {
public:
  // Starts the encoder; "the video encoder did not start ({})".
  static std::expected<Encoder, std::string> start(const std::filesystem::path& program, const StartHeader& header,
                                                   const std::optional<std::filesystem::path>& mix,
                                                   std::string_view quality, const std::filesystem::path& output);

  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&&) = delete;
  // An unfinished encoder (one that still holds its input) is killed and waited for.
  ~Encoder();

  bool has_input() const noexcept { return input_.has_value(); }
  // Writes one whole picture; blocks while the encoder has not taken the previous ones.
  std::expected<void, std::string> write(std::string_view picture);
  // Closes the input and waits for the encoder's end.
  std::expected<child_process::Exit, std::string> finish();
  // The tail of the encoder's error output, trimmed. Waits up to `wait` for the tail thread to
  // have read it all; empty when it has not by then.
  std::string last_words(std::chrono::milliseconds wait = std::chrono::seconds(2)) const;

private:
  Encoder(child_process::Child child, child_process::Pipe input, std::shared_future<std::string> tail);
  void stop() noexcept;
  std::optional<child_process::Child> child_;
  std::optional<child_process::Pipe> input_;
  std::shared_future<std::string> tail_;
};

}  // namespace native_engine::video
