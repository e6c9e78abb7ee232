// orvalune-ml: the stem-separation tool that the engine starts for a separation job. It reads the
// job as the first line of standard input, follows "pause", "resume" and "cancel" on the lines
// after it, writes status lines to standard output and exits with 0 (done), 1 (failed) or 2
// (cancelled). It writes nothing of its own to standard error.
#include <signal.h>
#include <unistd.h>

#include "control.hpp"
#include "input_lines.hpp"
#include "job.hpp"
#include "run.hpp"
#include "status.hpp"

namespace {

int fail(const std::string& text) {
  orvalune_ml::status::say(orvalune_ml::status::error(text));
  return 1;
}

// Lives for the whole process: the control thread may still use it while the tool ends.
orvalune_ml::ControlFlags flags;

}  // namespace

int main() {
  // A reader that goes away must not end the tool in the middle of its work.
  ::signal(SIGPIPE, SIG_IGN);
  orvalune_ml::InputLines input(STDIN_FILENO);
  auto line = input.next();
  if (!line) return fail("the job is unreadable: " + line.error());
  if (!*line) return fail("no job on stdin");
  auto job = orvalune_ml::read_job(**line);
  if (!job) return fail("the job is unreadable: " + job.error());

  orvalune_ml::start_control_thread(std::move(input), flags);
  auto outcome = orvalune_ml::run(std::move(*job), flags);
  if (!outcome) return fail(outcome.error());
  if (outcome->cancelled) return 2;
  orvalune_ml::status::say(orvalune_ml::status::done(outcome->seconds, outcome->stems));
  return 0;
}
