// A verified download of 200 MB from a host on this machine, into a fresh folder: the figure that
// matters is how much the process's resident memory grows meanwhile ("rss_growth_MB", the peak
// resident size during the download less the resident size before it), which stays near the size
// of the client's buffers whatever the file's size; "MB_per_s" is the speed, digest included.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "downloads/verified.hpp"
#include "support/test_site.hpp"

namespace {

namespace downloads = native_engine::downloads;

constexpr std::uint64_t size = 200ull << 20;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

std::string generated_digest() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> piece(1 << 20);
  for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
    test_support::SiteAnswer::pattern(offset, piece);
    EVP_DigestUpdate(context, piece.data(), piece.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

void BM_VerifiedDownload200MB(benchmark::State& state) {
  const auto digest = generated_digest();
  test_support::TestSite site;
  site.script("/model.onnx", {test_support::SiteAnswer::generated(size)});
  const auto folder = std::filesystem::temp_directory_path() / ("orvalune-bench-" + std::to_string(::getpid()));
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    // Resets the peak resident size to the present one (Linux: "5" to clear_refs).
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mb("VmRSS");
    state.ResumeTiming();
    auto done = downloads::fetch_verified(site.url("/model.onnx"), digest, folder / "model.onnx", "model", {});
    if (!done) state.SkipWithError(done.error().c_str());
    growth = std::max(growth, status_mb("VmHWM") - before);
  }
  std::filesystem::remove_all(folder);
  state.counters["rss_growth_MB"] = growth;
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(size >> 20), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifiedDownload200MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
