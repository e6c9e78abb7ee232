// Soak: the release program on a private JACK dummy server that is stopped and started again,
// round after round, while every core is kept busy; each round counts whether the program's sound
// came back (a page's note heard by a JACK client) within a minute. Run by hand
// (scripts/soak-jack-restart), never by CTest: it takes minutes and loads the whole machine.
//
// Usage: soak-jack-restart [rounds] (20 when not given); ORVALUNE_APP names the program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_server.hpp"
#include "support/running_app.hpp"
#include "support/served_engine.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::count_of;
using test_support::eventually;
using test_support::loudest;

// Keeps every core busy until destroyed.
class FullLoad {
public:
  FullLoad() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
      spinners_.emplace_back([this] {
        volatile std::uint64_t sink = 0;
        while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
      });
  }
  ~FullLoad() {
    stop_ = true;
    for (auto& spinner : spinners_) spinner.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// A page's note is heard by a JACK client of the (restarted) server.
bool sound_is_back(test_support::RunningApp& running, std::chrono::seconds patience) {
  test_support::JackProbe probe("soak-listener");
  if (!eventually([&] { return probe.listen_to("orvalune") >= 2; }, patience)) return false;
  test_support::Page page(running.port);
  if (!page.open() || !page.read_type("hello")) return false;
  if (!page.send(R"({"type":"noteOn","pitch":64,"velocity":110})")) return false;
  const bool heard = eventually([&] { return loudest(probe.recorded(0)) > 0.01f; }, patience);
  (void)page.send(R"({"type":"noteOff","pitch":64})");
  page.close();
  return heard;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!test_support::app_program()) {
    std::fprintf(stderr, "ORVALUNE_APP must name the release program (build/bin/orvalune-app)\n");
    return 2;
  }
  test_support::JackServer server;
  test_support::RunningApp running;
  if (!running.listening || !eventually([&] { return running.process->out().contains(test_support::opened_output_line); }, 60s)) {
    std::fprintf(stderr, "the program did not start playing:\n%s%s\n", running.process->out().c_str(),
                 running.process->err().c_str());
    return 2;
  }

  FullLoad load;
  int back = 0;
  for (int round = 1; round <= rounds; ++round) {
    const auto opened_before = count_of(running.process->out(), test_support::opened_output_line);
    server.stop();
    // The program notices the silence and finds no output before the server returns.
    const bool noticed = eventually(
        [&] {
          return count_of(running.process->err(), "[audio] That audio output is not available\n") >=
                 static_cast<std::size_t>(round);
        },
        60s);
    const auto started = std::chrono::steady_clock::now();
    server.start();
    const bool reopened = eventually(
        [&] { return count_of(running.process->out(), test_support::opened_output_line) > opened_before; }, 60s);
    const bool heard = reopened && sound_is_back(running, 60s);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (heard) ++back;
    std::printf("round %d: %s (%.1f s after the server returned)%s\n", round,
                heard ? "sound came back" : reopened ? "the output opened but no sound was heard" : "the output did not open",
                seconds, noticed ? "" : "; the lost output was not reported first");
    std::fflush(stdout);
    if (!running.process->running()) {
      std::printf("the program ended:\n%s\n", running.process->err().c_str());
      break;
    }
  }
  std::printf("sound came back %d of %d times\n", back, rounds);
  running.process->end();
  return back == rounds ? 0 : 1;
}
