// Reading a generated setProject text of about 10 MB (many lanes and notes, with clips, inserts,
// sends and automation): "MB/s" is how many megabytes of text the reader turns into a message per
// second; the parse-only figure shows what the generic values cost alone. Where first-touch page
// faults are dear (virtual machines) they dominate both figures: running with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 shows the reader without most of that cost.
// "peak_ratio" is the most heap the reader holds at once while turning the text into a message, as
// a multiple of the text's size (the text itself not counted).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/protocol.hpp"
#include "wire/parser.hpp"

// The program's operator new and delete count the bytes held, so that a read's peak can be seen.
namespace heap {
constinit std::atomic<std::size_t> held{0}, peak{0};
void* take(std::size_t size) {
  void* block = std::malloc(std::max<std::size_t>(size, 1));
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now = held.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) + malloc_usable_size(block);
  for (std::size_t high = peak.load(std::memory_order_relaxed); now > high && !peak.compare_exchange_weak(high, now);) {}
  return block;
}
void give(void* block) noexcept {
  if (block == nullptr) return;
  held.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}
}  // namespace heap

void* operator new(std::size_t size) { return heap::take(size); }
void* operator new[](std::size_t size) { return heap::take(size); }
void operator delete(void* block) noexcept { heap::give(block); }
void operator delete[](void* block) noexcept { heap::give(block); }
void operator delete(void* block, std::size_t) noexcept { heap::give(block); }
void operator delete[](void* block, std::size_t) noexcept { heap::give(block); }

namespace {

std::string project_text(std::size_t target_bytes) {
  std::string text = R"({"type":"setProject","project":{"buses":[{"id":"verb","returnLevel":0.8,"inserts":[)"
                     R"({"id":"r","type":"reverb","enabled":true,"params":{"decaySeconds":2.5,"mix":0.3}}]}],"lanes":[)";
  char buffer[160];
  for (int lane = 0; text.size() < target_bytes; ++lane) {
    if (lane) text += ',';
    std::snprintf(buffer, sizeof buffer,
                  R"({"id":"lane-%d","gain":0.8,"pan":-0.25,"mute":false,"solo":false,"sends":{"verb":0.2},)", lane);
    text += buffer;
    text += R"("instrument":{"kind":"synth","preset":"pad"},)"
            R"("clips":[{"key":"clip.wav","start":1.5,"offset":0,"length":8.25,"gain":1}],)"
            R"("inserts":[{"id":"eq","type":"eq","enabled":true,"eqBands":[["peaking",1000,-3,0.7,true]]}],)"
            R"("automation":[{"target":"volume","min":0,"max":1,"points":[[0,0.5],{"time":4,"value":1,"curve":"step"}]}],)"
            R"("notes":[)";
    for (int note = 0; note < 2000; ++note) {
      std::snprintf(buffer, sizeof buffer, R"(%s{"on":%.3f,"off":%.3f,"pitch":%d,"velocity":%d})", note ? "," : "",
                    note * 0.125, note * 0.125 + 0.1, 36 + note % 48, 40 + note % 80);
      text += buffer;
    }
    text += "]}";
  }
  text += "]}}";
  return text;
}

const std::string& ten_megabytes() {
  static const std::string text = project_text(10'000'000);
  return text;
}

void count_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_SetProjectFromText(benchmark::State& state) {
  const auto& text = ten_megabytes();
  for (auto _ : state) {
    auto message = native_engine::protocol::ClientMessage::from_text(text);
    if (!message) state.SkipWithError(message.error().c_str());
    benchmark::DoNotOptimize(message);
  }
  count_bytes(state, text.size());
}
BENCHMARK(BM_SetProjectFromText)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  const auto& text = ten_megabytes();
  for (auto _ : state) {
    auto document = native_engine::wire::parse(text);
    if (!document) state.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
  }
  count_bytes(state, text.size());
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_SetProjectPeakMemory(benchmark::State& state) {
  const auto& text = ten_megabytes();
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t before = heap::held.load();
    heap::peak.store(before);
    auto message = native_engine::protocol::ClientMessage::from_text(text);
    if (!message) state.SkipWithError(message.error().c_str());
    ratio = static_cast<double>(heap::peak.load() - before) / static_cast<double>(text.size());
    benchmark::DoNotOptimize(message);
  }
  state.counters["peak_ratio"] = ratio;
}
BENCHMARK(BM_SetProjectPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
