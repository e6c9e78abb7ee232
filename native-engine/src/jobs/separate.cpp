/*
 * Splits a song into stems by running a separate program and handing its files to the site. The
 * steps run in a fixed order: find the program, get its assets, download the song, start the
 * program with one line of JSON on its standard input, follow it, then upload the stems and post
 * the finish. The pacer carries progress through these steps and remembers whether the site has
 * dropped the job, which is checked between them. The song, the stems folder and the running
 * program are local to the run, so returning at any step releases them in reverse order.
 */
#include "jobs/separate.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/child_process.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "config/origins.hpp"
#include "downloads/download_agent.hpp"
#include "jobs/separate_follow.hpp"
#include "jobs/separate_source.hpp"
#include "jobs/temp_file.hpp"
#include "wire/writer.hpp"

namespace native_engine::separate {
namespace {

using jobs::JobOutcome;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// All of `piece` at the file's end.
bool write_piece(int fd, std::span<const char> piece, std::string& failure) {
  // A write may take fewer bytes than offered: if 6 of 10 are taken, the loop goes on with the
  // remaining 4. A write interrupted by a signal is repeated with the same bytes.
  while (!piece.empty()) {
    const auto n = ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error number is read at once, before another call can change it. The text leaves
      // through the reference because the download callback can only answer true or false.
      failure = system_text(errno);
      return false;
    }
    piece = piece.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The song, streamed into a temporary file named "source.{extension}". Certificates go unchecked
// only for a local development server.
std::expected<jobs::TempFile, std::string> download_song(const std::string& url, const downloads::Trust& trust) {
  auto file = jobs::TempFile::make("source." + source_extension(url));
  if (!file) return std::unexpected(std::move(file.error()));
  std::string write_failure;
  const int fd = file->fd();
  const auto certificates = engine::is_local_dev_url(url) ? http::Certificates::skip : http::Certificates::check;
  // The callback's false is what ends the transfer on a failed write. The reason does not travel
  // through the download's own error but waits in `write_failure`, which must outlive this call.
  auto got = downloads::get(
      url, [&](std::span<const char> piece) { return write_piece(fd, piece, write_failure); }, {}, certificates, trust);
  if (got) return std::move(*file);
  switch (got.error().kind) {
    case downloads::GetFailure::Kind::refused:
      return std::unexpected(text::fill("the audio could not be downloaded: {}", got.error().text));
    case downloads::GetFailure::Kind::broke_off:
      return std::unexpected(text::fill("the audio download broke off: {}", got.error().text));
    // Leaves the switch for the return below it, which reports the text kept by the failed write.
    case downloads::GetFailure::Kind::stopped:
      break;
  }
  return std::unexpected(text::fill("the audio download broke off: {}", write_failure));
}

// A fresh folder for the tool's stems, under a name no other job gets.
std::expected<jobs::TempDir, std::string> make_stems_folder() {
  auto made = jobs::TempDir::make("stems");
  if (!made) return std::unexpected(text::fill("no room for the stems: {}", made.error()));
  return made;
}

// Gives nothing for a path that is not valid UTF-8 instead of altering it, since a changed path
// would point the program at another file.
std::optional<std::string> path_text(const std::filesystem::path& path) {
  auto text = path.string();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The tool, started with its standard input and output piped to the job.
struct RunningTool {
  // Members are destroyed in reverse order, so the pipes close before the child handle goes.
  child_process::Child child;
  child_process::Pipe input;
  child_process::Pipe output;
};

std::expected<RunningTool, std::string> start_tool(const std::filesystem::path& program) {
  child_process::Options options;
  options.program = program;
  options.in = child_process::Stream::pipe;
  options.out = child_process::Stream::pipe;
  // The program's error output is discarded, so no pipe has to be drained to keep the program from
  // blocking on it.
  options.err = child_process::Stream::null;
  auto child = child_process::Child::start(options);
  if (!child) return std::unexpected(text::fill("the separation could not start: {}", child.error()));
  // Both pipes must be taken before the child is moved into the result. They are dereferenced
  // below without a test, which relies on input and output having been set to pipes above.
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  return RunningTool{std::move(*child), std::move(*input), std::move(*output)};
}

}  // namespace

std::expected<std::filesystem::path, std::string> sidecar() {
  std::error_code ignored;
  // A set variable is final: if it names nothing that exists, the job fails with that path in the
  // text and does not fall back to the program's folder. A variable set to empty text fails in the
  // same way.
  if (const char* named = std::getenv("ORVALUNE_ML_BIN")) {
    if (std::filesystem::exists(named, ignored)) return std::filesystem::path(named);
    return std::unexpected(text::fill("ORVALUNE_ML_BIN points at nothing: {}", named));
  }
  auto folder = paths::program_folder();
  if (!folder) return std::unexpected(std::string("cannot find the app itself: the program's folder is unknown"));
  auto tool = *folder / "orvalune-ml";
  if (std::filesystem::exists(tool, ignored)) return tool;
  return std::unexpected(std::string("this Orvalune app cannot separate stems yet: update it"));
}

// Builds the whole order as one JSON object closed by a newline. The stems keep the ticket's
// order, and all four paths must be valid UTF-8 or no line is made.
std::expected<std::string, std::string> job_line(const jobs::JobTicket& ticket, const Assets& assets,
                                                 const std::filesystem::path& input,
                                                 const std::filesystem::path& output_dir) {
  const auto input_text = path_text(input), models_text = path_text(assets.models),
             output_text = path_text(output_dir), runtime_text = path_text(assets.runtime);
  if (!input_text || !models_text || !output_text || !runtime_text)
    return std::unexpected(std::string("the separation could not start: a file path is not UTF-8 text"));
  wire::Writer writer;
  writer.begin_object()
      .member("accelerator", "cpu")
      .member("input", *input_text)
      .member("model", ticket.model)
      .member("modelsDir", *models_text)
      .member("outputDir", *output_text)
      .member("runtime", *runtime_text)
      .key("stems")
      .begin_array();
  for (const auto& stem : ticket.stems) writer.string(stem);
  writer.end_array().end_object();
  return std::move(writer).take() + "\n";
}

JobOutcome run_separate(jobs::JobReporter& reporter, const jobs::JobTicket& ticket,
                        const std::function<bool()>& is_playing, const DownloadSettings& downloads) {
  reporter.note("Getting ready");
  // Sent directly and not through the pacer, because its answer decides at once whether to go on.
  // A failed post does not stop the job; only a clear answer of gone does.
  const auto first = reporter.progress(1);
  Pacer pacer(reporter, 1);
  if (first && *first) return {JobOutcome::Stopped{}};

  const auto tool = sidecar();
  if (!tool) return jobs::failed(reporter, tool.error());
  const auto ready = assets(ticket.model, pacer, downloads);
  if (!ready) return jobs::failed(reporter, ready.error());
  // Checked after the assets are ready because fetching them reports through the pacer, and the
  // site may have dropped the job in the meantime.
  if (pacer.gone()) return {JobOutcome::Stopped{}};

  if (!ticket.source_url) return jobs::failed(reporter, "the job names no audio");
  pacer.report(9, "Downloading the audio");
  const auto& url = *ticket.source_url;
  // Must stay ahead of the download, so that no request goes out to a host that is not allowed.
  if (!audio_host_allowed(url)) return jobs::failed(reporter, "the audio is not on a Orvalune host");
  // Gone when the job returns, whatever the way; so is the stems folder, declared after it.
  auto source = download_song(url, downloads.trust);
  if (!source) return jobs::failed(reporter, source.error());
  auto stems_folder = make_stems_folder();
  if (!stems_folder) return jobs::failed(reporter, stems_folder.error());

  const auto line = job_line(ticket, *ready, source->path(), stems_folder->path());
  if (!line) return jobs::failed(reporter, line.error());
  auto running = start_tool(*tool);
  if (!running) return jobs::failed(reporter, running.error());
  // Declared last, so that its standard input closes first when the job returns.
  auto& [child, input, output] = *running;
  // The program cannot work without its full order, so it is killed and then waited for, which
  // keeps it from staying behind as a zombie process.
  if (!input.write_all(*line)) {
    (void)child.kill();
    (void)child.wait();
    return jobs::failed(reporter, "the separation could not start");
  }

  // Gives either an outcome that ends the job here or the separated stems. The output pipe is
  // moved in, while the child and its input stay owned by this function.
  auto followed = follow_tool(child, input, std::move(output), pacer, is_playing);
  if (auto* ended = std::get_if<JobOutcome>(&followed)) return std::move(*ended);
  const auto& separated = std::get<SeparatedStems>(followed);

  const auto count = ticket.stems.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& stem = ticket.stems[i];
    // Uploads share the range from 90 up to but not including 99: four stems report 90, 92.25,
    // 94.5 and 96.75. With no stems the loop body does not run, so nothing is divided by zero.
    pacer.report(90 + 9 * static_cast<float>(i) / static_cast<float>(count), text::fill("Uploading {}", stem));
    if (pacer.gone()) return {JobOutcome::Stopped{}};
    // Looked up by the name the ticket asked for, so a missing stem fails the job, while extra
    // ones from the program are left alone. Stems uploaded before the failure are not taken back.
    const auto file = separated.stems.find(stem);
    if (file == separated.stems.end()) return jobs::failed(reporter, text::fill("the separation gave no {} stem", stem));
    if (auto stored = reporter.upload_separated(stem, file->second); !stored)
      return jobs::failed(reporter, text::fill("storage did not take the {} stem ({})", stem, stored.error()));
  }

  // Posted after the last stem is stored, together with the length in seconds that came from
  // following the program. Gone at this point ends the job as stopped, although the files were
  // uploaded.
  const auto finished = reporter.finish_separation(separated.seconds);
  if (!finished) return jobs::failed(reporter, text::fill("the site did not take the stems ({})", finished.error()));
  if (*finished) return {JobOutcome::Stopped{}};
  return {JobOutcome::Done{}};
}

}  // namespace native_engine::separate
