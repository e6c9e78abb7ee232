/*
 * Takes a render from choosing the encoder program to its exit status and last error text. The
 * path from `ffmpeg_path` and the arguments from `encoder_args` go into `Encoder::start`, which
 * splits the child's pipes: the input stays in the `Encoder` for `write`, the error pipe moves to
 * the tail thread. The caller then writes pictures in order, calls `finish` to end the input and
 * collect the exit, and asks `last_words` why a run failed. Whether `input_` is still held is the
 * one mark of an unfinished encoder, and it decides if destruction kills the process.
 */
#include "jobs/video_encoder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "downloads/manifest.hpp"
#include "downloads/verified.hpp"

namespace native_engine::video {
namespace {

constexpr std::size_t tail_chars = 1500;
// The reader keeps at most this many of the newest bytes, enough for 1500 characters of any size.
constexpr std::size_t tail_window = 8 * tail_chars;

constexpr auto file_shape = wire::record<ManifestFile>(
    "struct ManifestFile", wire::required<&ManifestFile::url>("url"), wire::required<&ManifestFile::sha256>("sha256"));

// Rounds half away from zero into an unsigned range: negative and NaN values become 0, values too
// large the largest.
template <class Int>
Int rounded(double value) noexcept {
  const double r = std::round(value);
  // Written as a negated test so that NaN, which fails every comparison, takes this branch too.
  if (!(r > 0)) return 0;
  // For 64 bits the largest value becomes 2^64 as a double, one past the range, so the test needs
  // `>=`: casting that value would be undefined.
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

// The last `count` characters of UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t count) noexcept {
  // Walks back from the end and counts a byte unless it is a UTF-8 continuation byte (10xxxxxx),
  // so the cut falls on the first byte of a character. With a count of 1, "aé" (61 C3 A9) passes
  // A9, counts C3 and returns "é". Shorter text comes back whole.
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0 && seen < count;) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(at);
}

// Reads the encoder's error output to its end and keeps the last characters. Output that is not
// UTF-8 keeps its readable parts, the rest replaced by U+FFFD.
std::string read_tail(child_process::Pipe& pipe) {
  std::string kept;
  char chunk[4096];
  while (true) {
    const ssize_t got = ::read(pipe.fd(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the output does; what was kept so far is still
    // returned.
    if (got <= 0) break;
    kept.append(chunk, static_cast<std::size_t>(got));
    // Cutting at 24000 bytes down to 12000 spares moving the buffer on every read. The cut may
    // split a character, but 12000 bytes hold about 3000 characters even at four bytes each, so
    // the damaged one lies before the 1500 that are returned.
    if (kept.size() > 2 * tail_window) kept.erase(0, kept.size() - tail_window);
  }
  const auto repaired = text::repair_utf8(kept);
  return std::string(last_chars(repaired, tail_chars));
}

// Each path sets the promise once, so a waiter gets a text, perhaps empty, and not a
// broken-promise exception.
std::shared_future<std::string> start_tail_thread(std::optional<child_process::Pipe> errors) {
  std::promise<std::string> promise;
  auto tail = promise.get_future().share();
  if (!errors) {
    promise.set_value({});
    return tail;
  }
  // Shared between the thread's closure and this function, because a failed start must still be
  // able to close the pipe and set the promise here.
  auto shared = std::make_shared<std::pair<std::promise<std::string>, child_process::Pipe>>(std::move(promise),
                                                                                           std::move(*errors));
  auto started = threads::spawn("encoder-tail", "jobs", [shared] {
    try {
      shared->first.set_value(read_tail(shared->second));
    } catch (...) {
      shared->first.set_value({});
    }
    shared->second.close();
  });
  // Without the thread nobody reads the pipe: it is closed (the shared state goes with the
  // failed start), so the encoder's error writes fail instead of filling it, and the tail is empty.
  if (!started) {
    shared->second.close();
    shared->first.set_value({});
  }
  return tail;
}

}  // namespace

wire::Status read_value(wire::Value value, ManifestFile& out, const wire::Context& context) {
  return wire::read_record(value, out, file_shape, context);
}

// Works in two passes because the keys may come in any order: the first finds `version` and
// `files` and ignores unknown keys, the second looks for this platform's entry. `out` is filled
// along the way, so it means something only after success.
wire::Status read_value(wire::Value value, Manifest& out, const wire::Context& context) {
  if (value.kind() != wire::Kind::object) return std::unexpected(wire::invalid_type(value, "struct Manifest", context));
  bool have_version = false;
  std::optional<wire::Value> files;
  for (const auto& member : value.members()) {
    if (member.key == "version") {
      if (have_version) return std::unexpected(std::string("duplicate field `version`"));
      if (auto status = wire::read_value(member.value, out.version, context); !status) return status;
      have_version = true;
    } else if (member.key == "files") {
      if (files) return std::unexpected(std::string("duplicate field `files`"));
      if (member.value.kind() != wire::Kind::object)
        return std::unexpected(wire::invalid_type(member.value, "a map", context));
      files = member.value;
    }
  }
  if (!have_version) return std::unexpected(std::string("missing field `version`"));
  if (!files) return std::unexpected(std::string("missing field `files`"));
  // The version becomes part of a file name that is run: it may not climb out of the tools folder.
  if (auto status = downloads::plain_name("version", out.version); !status) return status;
  // Cleared so that a reused `out` keeps no old entry. A list without this platform still reads
  // well; `ffmpeg_path` turns the empty `here` into its own error.
  out.here.reset();
  for (const auto& entry : files->members()) {
    if (entry.key != encoder_platform) continue;
    ManifestFile file;
    if (auto status = read_value(entry.value, file, context); !status) return status;
    out.here = std::move(file);  // the later of two entries counts
  }
  return {};
}

std::string encoder_manifest_url() {
  return std::string(downloads::download_host) + std::string(encoder_manifest_path);
}

std::expected<std::filesystem::path, std::string> ffmpeg_path(const std::string& manifest_url,
                                                              const downloads::Trust& trust) {
  // The variable is looked at before any folder or network access. When it names a missing file
  // the call fails instead of falling back to the download, so a mistyped path is noticed.
  if (auto named = text::env_text("ORVALUNE_FFMPEG")) {
    // With an error code `exists` does not throw, and a path that cannot be examined counts as
    // missing.
    std::error_code ignored;
    if (std::filesystem::exists(*named, ignored)) return std::filesystem::path(*named);
    return std::unexpected(text::fill("ORVALUNE_FFMPEG points at nothing: {}", *named));
  }
  auto config = paths::config_folder();
  if (!config) return std::unexpected(std::string("no folder for the app's tools"));
  const auto tools = *config / "Orvalune" / "tools";
  auto manifest = downloads::read_manifest<Manifest>(manifest_url, "the encoder's list", trust);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!manifest->here) return std::unexpected(std::string("no encoder for this computer yet"));
  // The version in the name keeps releases side by side: "7.1" goes to "ffmpeg-7.1" and leaves
  // another version's file alone.
  const auto destination = tools / ("ffmpeg-" + manifest->version);
  auto fetched = downloads::fetch_verified(manifest->here->url, manifest->here->sha256, destination, "encoder",
                                           [](float) {}, trust);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // Only a file whose digest matched is at the destination: it may run.
  if (::chmod(destination.c_str(), 0755) != 0)
    return std::unexpected(text::fill("the encoder cannot be made runnable: {}", std::generic_category().message(errno)));
  return destination;
}

// ---- the command line ----

double quality_factor(std::string_view quality) noexcept {
  // The factors are bits per pixel of one picture; `rates_for` multiplies them by the picture's
  // pixels and the pictures per second.
  if (quality == "very-high") return 0.16;
  if (quality == "medium") return 0.07;
  return 0.11;
}

// For 1920x1080 at 30 fps and factor 0.11: 2073600 pixels x 30 x 0.11 gives a bitrate of 6842880,
// a maxrate of 10264320, a bufsize of 13685760 and a gop of 60.
Rates rates_for(const StartHeader& header, std::string_view quality) noexcept {
  Rates rates;
  const double pixels = static_cast<double>(header.width) * static_cast<double>(header.height);
  // Rates below one picture per second count as one here, so a very slow video still gets the bits
  // of a whole picture each second.
  rates.bitrate = rounded<std::uint64_t>(std::max(header.fps, 1.0) * pixels * quality_factor(quality));
  rates.maxrate = static_cast<std::uint64_t>((static_cast<unsigned __int128>(rates.bitrate) * 3) / 2);
  // Doubles only when the result fits, else takes the largest value instead of wrapping round to a
  // small buffer.
  rates.bufsize = rates.bitrate > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : 2 * rates.bitrate;
  // A key picture about every two seconds: 29.97 fps gives 59.94, rounded to 60. The floor of 1
  // covers rates so low that the product rounds to 0.
  rates.gop = std::max<std::uint32_t>(rounded<std::uint32_t>(2 * header.fps), 1);
  return rates;
}

std::string rate_text(double fps) {
  // Fixed notation keeps exponents out of the argument, and 400 characters hold any finite double
  // written that way. 30.0 becomes "30", 29.97 stays "29.97".
  char digits[400];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, fps, std::chars_format::fixed);
  if (ec != std::errc()) return text::shortest(fps);
  return std::string(digits, end);
}

std::vector<std::string> encoder_args(const StartHeader& header, const std::optional<std::filesystem::path>& mix,
                                      std::string_view quality, const std::filesystem::path& output) {
  const auto rates = rates_for(header, quality);
  // FFmpeg applies options to the next input or output named, so the order counts. Raw video has
  // no header: format, size and rate must stand before `-i pipe:0` and match what `write` sends,
  // 3110400 bytes a picture at 1920x1080. `-y` replaces an existing output without asking, which
  // nobody could answer on this input.
  std::vector<std::string> args = {
      "-y", "-hide_banner", "-loglevel", "error",
      "-f", "rawvideo", "-pix_fmt", "yuv420p",
      "-s", text::fill("{}x{}", header.width, header.height),
      "-r", rate_text(header.fps),
      "-i", "pipe:0",
  };
  // Has to stay between the raw input and the output options, since its `-i` opens the second
  // input and would claim any option placed before it. Without a mix no sound arguments are given.
  if (mix) {
    // Pictures from the first input, sound from the second, padded with silence: the video's
    // length decides.
    for (std::string arg : {std::string("-i"), mix->string(), std::string("-map"), std::string("0:v:0"),
                            std::string("-map"), std::string("1:a:0"), std::string("-af"), std::string("apad"),
                            std::string("-c:a"), std::string("aac"), std::string("-b:a"), std::string("320k"),
                            std::string("-shortest")})
      args.push_back(std::move(arg));
  }
  // These describe the output, so the path comes last. `-bf 0` turns B-frames off, and
  // `+faststart` moves the index to the front of the file once encoding ends, so playback can
  // begin before the whole file has arrived; that rewrite is part of the time `finish` waits.
  for (std::string arg : {std::string("-c:v"), std::string(video_codec), std::string("-b:v"), text::fill("{}", rates.bitrate),
                          std::string("-maxrate"), text::fill("{}", rates.maxrate), std::string("-bufsize"),
                          text::fill("{}", rates.bufsize), std::string("-g"), text::fill("{}", rates.gop),
                          std::string("-bf"), std::string("0"), std::string("-pix_fmt"), std::string("yuv420p"),
                          std::string("-color_primaries"), std::string("bt709"), std::string("-color_trc"),
                          std::string("bt709"), std::string("-colorspace"), std::string("bt709"),
                          std::string("-color_range"), std::string("tv"), std::string("-movflags"),
                          std::string("+faststart"), output.string()})
    args.push_back(std::move(arg));
  return args;
}

// ---- the encoder ----

Encoder::Encoder(child_process::Child child, child_process::Pipe input, std::shared_future<std::string> tail)
    : child_(std::move(child)), input_(std::move(input)), tail_(std::move(tail)) {}

// Moving an optional leaves the source engaged, so both are exchanged for empty ones. Otherwise
// the destructor of the moved-from encoder, as left behind when `start` returns, would take itself
// for an unfinished one.
Encoder::Encoder(Encoder&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      input_(std::exchange(other.input_, std::nullopt)),
      tail_(std::move(other.tail_)) {}

Encoder::~Encoder() { stop(); }

// After `finish` the input is gone and just the child's handle is dropped. With the input still
// held, the process is killed and then waited for, so that it has ended before the destructor
// returns; errors of both calls are ignored.
void Encoder::stop() noexcept {
  if (!child_) return;
  if (input_) {
    input_.reset();
    (void)child_->kill();
    (void)child_->wait();
  }
  child_.reset();
}

std::expected<Encoder, std::string> Encoder::start(const std::filesystem::path& program, const StartHeader& header,
                                                   const std::optional<std::filesystem::path>& mix,
                                                   std::string_view quality, const std::filesystem::path& output) {
  auto child = child_process::Child::start({
      .program = program,
      .args = encoder_args(header, mix, quality, output),
      .in = child_process::Stream::pipe,
      .out = child_process::Stream::null,
      .err = child_process::Stream::pipe,
  });
  if (!child) return std::unexpected(text::fill("the video encoder did not start ({})", child.error()));
  auto input = child->take_stdin();
  // Reading starts before the first picture is written. If nobody emptied the error pipe, a full
  // one would block the encoder, which would stop taking pictures and block `write` in turn.
  auto tail = start_tail_thread(child->take_stderr());
  return Encoder(std::move(*child), std::move(*input), std::move(tail));
}

// A failed write keeps the input, so the encoder still counts as unfinished until `finish` is
// called or it is destroyed.
std::expected<void, std::string> Encoder::write(std::string_view picture) {
  if (!input_) return std::unexpected(std::string("the video encoder is closed"));
  return input_->write_all(picture);
}

std::expected<child_process::Exit, std::string> Encoder::finish() {
  // Must come before the wait: the encoder reads until its input ends, so waiting with the pipe
  // open would block for good.
  input_.reset();  // the encoder sees the end of its input
  if (!child_) return std::unexpected(std::string("the video encoder is closed"));
  return child_->wait();
}

// Useful after `finish`, since the error output normally ends with the process; earlier calls tend
// to use up the wait and return nothing. The future is shared, so the text can be asked for
// repeatedly. A moved-from encoder has no valid future and gives an empty text.
std::string Encoder::last_words(std::chrono::milliseconds wait) const {
  if (!tail_.valid() || tail_.wait_for(wait) != std::future_status::ready) return {};
  return std::string(text::trim(tail_.get()));
}

}  // namespace native_engine::video
