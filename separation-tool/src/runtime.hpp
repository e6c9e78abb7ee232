// runtime: the thin layer between the separation models and ONNX Runtime. `init` loads the runtime
// library from the job's path once per process; `OnnxNetwork::open` makes one inference session
// per model file; `Network::run` runs it on named float tensors and hands back every output as a
// flat vector. The models see only `Network`, so a fake can stand in for the runtime.
//
// Threads: the tool's main thread calls everything here, one call at a time; each session runs on
// its own pool of intra-op threads. Every call allocates and blocks. Failures are lower-case
// sentences that the caller reports unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalune_ml::runtime {

// One named input of a run: `data` in row-major order, as many values as `shape` needs. The data
// is copied into the runtime's tensor, so it need only live for the call.
struct NetworkInput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::span<const float> data;
};

// One vector per output of the graph, in the session's output order, each the tensor's elements
// in row-major order.
using Outputs = std::vector<std::vector<float>>;

// A runnable model. One call at a time; a failed run leaves the network usable.
class Network {
public:
  virtual ~Network() = default;
  virtual std::expected<Outputs, std::string> run(std::span<const NetworkInput> inputs) = 0;
};

// A loaded runtime library: its API table and version text. The library stays loaded for the
// process's life (its threads and static state outlive any object of ours).
struct Library {
  const void* api = nullptr;
  std::string version;
  void* handle = nullptr;
};

// Loads the runtime library at `path`: it must export `OrtGetApiBase` and be version 1.17 or
// newer. Failure: "ONNX Runtime does not load: {}".
std::expected<Library, std::string> load(const std::string& path);

// True for a version text of at least 1.17 ("1.17.0", "1.30.0", "2.0.0"; not "1.16.3", "0.17").
bool recent_enough(std::string_view version) noexcept;

// Loads the process's runtime (`load`), once: later calls keep the first library and succeed.
std::expected<void, std::string> init(const std::string& path);

// One inference session over a model file, on the runtime of `init`.
class OnnxNetwork final : public Network {
public:
  // Opens the model with graph optimisation level 3 and `threads` intra-op threads (0 counts as 1).
  // `system_accelerator` adds DirectML on device 0 where the runtime has it, and is silently left
  // out where it has not. Failure: "the model does not load ({}): {}" with the path.
  static std::expected<OnnxNetwork, std::string> open(const std::string& path, std::uint64_t threads,
                                                      bool system_accelerator);

  OnnxNetwork(OnnxNetwork&&) noexcept;
  OnnxNetwork& operator=(OnnxNetwork&&) noexcept;
  ~OnnxNetwork() override;

  // Failures: "input {}: {}" (a tensor that cannot be made), "the model failed: {}" and "the model
  // gave no numbers: {}" (an output that is not a float tensor).
  std::expected<Outputs, std::string> run(std::span<const NetworkInput> inputs) override;

private:
  struct Session;
  explicit OnnxNetwork(std::unique_ptr<Session> session) noexcept;
  std::unique_ptr<Session> session_;
};

}  // namespace orvalune_ml::runtime
