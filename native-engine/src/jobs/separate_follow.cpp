#include "jobs/separate_follow.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/channel.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "jobs/reporter.hpp"

namespace native_engine::separate {
namespace {

constexpr auto wake_every = std::chrono::milliseconds(250);

// Hands each line of the tool's output to the job's thread until the output ends, a line is not
// UTF-8 or the job's thread stopped listening. Dropping the pipe and the sender then closes both.
void read_lines(child_process::Pipe& output, Sender<Said>& said) {
  while (auto line = output.read_line()) {
    if (!text::is_valid_utf8(*line)) return;
    if (!said.send(read_said(*line))) return;
  }
}

std::string unexpected_end(const std::expected<child_process::Exit, std::string>& exit) {
  const auto code = exit && exit->code ? text::fill("{}", static_cast<std::int32_t>(*exit->code)) : std::string("none");
  return text::fill("the separation stopped unexpectedly (exit code {})", code);
}

// A control line to the tool; when it cannot be written, the tool has gone and its closed output
// ends the run anyway.
void tell(child_process::Pipe& input, std::string_view word) { (void)input.write_all(std::string(word) + "\n"); }

}  // namespace

std::optional<PhaseReport> phase_report(const Said& said, float last) {
  const auto& phase = *said.phase;
  if (phase == "done" && said.stems) return std::nullopt;
  if (phase == "loading") return PhaseReport{"Loading the model", 10};
  if (phase == "separating") {
    const float p = std::clamp(said.progress.value_or(0.0f), 0.0f, 1.0f);
    return PhaseReport{text::fill("Separating · {} %", text::fixed(100.0 * p, 0)), 10 + 80 * p};
  }
  if (phase == "writing") return PhaseReport{"Writing the stems", 90};
  return PhaseReport{phase, std::max(10.0f, last)};
}

Followed follow_tool(child_process::Child& tool, child_process::Pipe& input, child_process::Pipe output, Pacer& pacer,
                     const std::function<bool()>& is_playing) {
  auto [sender, receiver] = make_channel<Said>();
  auto pipe = std::make_shared<child_process::Pipe>(std::move(output));
  auto reader = std::make_shared<Sender<Said>>(std::move(sender));
  // The reader owns the only sender: the channel closes when the reader ends.
  auto started = threads::spawn("ml-output", "jobs", [pipe, reader]() mutable {
    read_lines(*pipe, *reader);
    pipe.reset();
    reader.reset();
  });
  if (!started) {
    (void)tool.kill();
    (void)tool.wait();
    return jobs::failed(pacer.reporter(), text::fill("the separation could not be followed: {}", started.error()));
  }
  reader.reset();
  pipe.reset();

  bool paused = false;
  std::optional<std::string> last_error;
  std::optional<SeparatedStems> delivered;
  for (;;) {
    auto [got, said] = receiver.receive_until(std::chrono::steady_clock::now() + wake_every);
    if (got == Received::closed) {
      const auto exit = tool.wait();
      if (delivered) return std::move(*delivered);
      return jobs::failed(pacer.reporter(), last_error ? *last_error : unexpected_end(exit));
    }
    if (got == Received::timeout) {
      pacer.report(pacer.last());
    } else if (said->error) {
      last_error = *said->error;
    } else if (said->phase) {
      if (auto report = phase_report(*said, pacer.last())) pacer.report(report->progress, report->note);
      else delivered = SeparatedStems{*said->stems, said->seconds.value_or(0)};
    }
    if (pacer.gone()) {
      tell(input, "cancel");
      (void)tool.wait();
      return jobs::JobOutcome{jobs::JobOutcome::Stopped{}};
    }
    if (const bool playing = is_playing(); playing != paused) {
      tell(input, playing ? "pause" : "resume");
      pacer.reporter().note(playing ? "Waiting while you play" : "Separating");
      paused = playing;
    }
  }
}

}  // namespace native_engine::separate
