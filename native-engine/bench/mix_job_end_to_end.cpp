// The whole mix job for a generated 16-lane project (see project_parts.hpp): the offline mix-down
// of 20 seconds at 48 kHz, the progress posts, the WAV written to disk and its upload to a site on
// this machine, on one thread. "x_realtime" is how many times faster than real time the job runs.
#include <benchmark/benchmark.h>

#include "jobs/mix_job.hpp"
#include "project_parts.hpp"
#include "support/test_site.hpp"

namespace {

namespace jobs = native_engine::jobs;

constexpr std::uint32_t rate = 48000;
constexpr double seconds = 20.0;

void BM_MixJob16Lanes(benchmark::State& state) {
  test_support::TestSite site;
  for (const char* path : {"/~/j/progress", "/~/j/finish", "/store/mix"}) site.script(path, {{200}});
  jobs::JobTicket ticket;
  ticket.id = "j";
  ticket.kind = "mix";
  ticket.upload_url = site.url("/store/mix");
  ticket.progress_url = site.url("/~/j/progress");
  ticket.finish_url = site.url("/~/j/finish");
  ticket.fail_url = site.url("/~/j/fail");
  jobs::MixInput input;
  input.project = bench_support::sixteen_lanes(seconds);
  input.rate = rate;
  auto library = std::make_shared<native_engine::media::MediaLibrary>();
  bench_support::add_loops(*library, rate);
  input.media = library;
  input.range = {0.0, seconds, 0.0};
  for (auto _ : state) {
    jobs::HttpReporter reporter(ticket);
    const auto outcome = jobs::run_mix(reporter, input);
    if (!std::holds_alternative<jobs::JobOutcome::Done>(outcome.kind)) state.SkipWithError("the mix job failed");
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MixJob16Lanes)->Unit(benchmark::kMillisecond);

}  // namespace
