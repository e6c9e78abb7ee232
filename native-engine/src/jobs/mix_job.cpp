/*
 * Runs a mix job from project to delivered WAV file: it renders the mix in memory, writes it to a
 * temporary file and hands that file's path on for delivery. Progress posts double as the stop
 * signal, because the answer to a post can say that the job is to end, and the render callback
 * then returns false.
 */
#include "jobs/mix_job.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "jobs/temp_file.hpp"

namespace native_engine::jobs {
namespace {

// All of `bytes` into the file, from its start.
std::expected<void, std::string> write_whole(int fd, std::span<const std::uint8_t> bytes) {
  // pwrite may take fewer bytes than asked, so the loop goes on from the count reached, which is
  // also the file offset.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::string not_written(std::string_view why) { return text::fill("the mix could not be written to disk ({})", why); }

}  // namespace

bool MixProgress::operator()(float fraction) {
  const float percent = std::clamp(100.0f * fraction, 0.0f, 100.0f);  // NaN stays NaN: never posted
  // After a post at 10 percent, 14 is held back and 15 is posted. A post that fails outright does
  // not stop the mix; an answer of true does, for good.
  if (percent - last_posted_ >= 5) {
    last_posted_ = percent;
    if (const auto posted = reporter_.progress(std::max(percent, 2.0f)); posted && *posted) gone_ = true;
  }
  return !gone_;
}

JobOutcome run_mix(JobReporter& reporter, const MixInput& input) {
  if (const auto first = reporter.progress(2); first && *first) return {JobOutcome::Stopped{}};
  if (!input.project) return failed(reporter, "the Orvalune app has no project to mix");

  static const media::MediaLibrary no_clips;
  MixProgress progress(reporter);
  auto wav = render::render_mix(*input.project, input.media ? *input.media : no_clips, input.font, input.rate, input.range,
                                [&](float fraction) { return progress(fraction); }, input.memory);
  if (!wav) return failed(reporter, std::move(wav.error()));
  // No error but no image either means the render was stopped.
  if (!*wav) return {JobOutcome::Stopped{}};

  auto file = TempFile::make("mix.wav");
  if (!file) return failed(reporter, not_written(file.error()));
  if (auto written = write_whole(file->fd(), **wav); !written) return failed(reporter, not_written(written.error()));
  wav->reset();  // the image is on disk: the upload streams it from there
  return deliver(reporter, file->path(), "audio/wav");
}

}  // namespace native_engine::jobs
