#include "runtime.hpp"

#include <dlfcn.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "ort_api.hpp"

namespace orvalune_ml::runtime {

namespace text = native_engine::text;

namespace {

std::unexpected<std::string> not_loaded(std::string_view why) {
  return std::unexpected(text::fill("ONNX Runtime does not load: {}", why));
}

// The process's runtime and its one environment, made with the first session. Only the main
// thread touches them (all calls of this module come from it).
struct Process {
  std::optional<Library> library;
  ort::Env* env = nullptr;
};

Process& process() {
  static Process state;
  return state;
}

// Calls into one API table, turning a returned status into its text (and releasing it).
class Api {
public:
  explicit Api(const void* table) noexcept : table_(table) {}

  template <class E>
  typename E::type get() const noexcept {
    return ort::entry<E>(table_);
  }

  // None for success, else the runtime's message.
  std::optional<std::string> check(ort::Status* status) const {
    if (!status) return std::nullopt;
    std::string message = get<ort::GetErrorMessage>()(status);
    get<ort::ReleaseStatus>()(status);
    return message;
  }

private:
  const void* table_;
};

Api api() { return Api(process().library->api); }

// The environment goes at the process's exit, after every session (sessions belong to objects that
// end before statics do) and before the runtime's own statics: its threads still run until it goes,
// so it must not outlive what they read. Exit handlers run in the reverse order of their
// registration, and this one is registered after the runtime made the environment.
void release_env_at_exit() {
  Process& state = process();
  if (state.env) Api(state.library->api).get<ort::ReleaseEnv>()(std::exchange(state.env, nullptr));
}

// Releases a runtime object through its table entry when the holder goes.
template <class Object, class Release>
struct Owned {
  Object* object = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (object) api().get<Release>()(object);
  }
};

}  // namespace

bool recent_enough(std::string_view version) noexcept {
  unsigned major = 0, minor = 0;
  const char* end = version.data() + version.size();
  auto [after_major, major_error] = std::from_chars(version.data(), end, major);
  if (major_error != std::errc() || after_major == end || *after_major != '.') return false;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, minor);
  if (minor_error != std::errc()) return false;
  return major > 1 || (major == 1 && minor >= 17);
}

std::expected<Library, std::string> load(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return not_loaded(::dlerror());
  // The library is never unloaded, even when refused here: unloading a library that may have
  // started threads or registered handlers in its constructors is not safe.
  auto get_base = reinterpret_cast<ort::GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) return not_loaded(text::fill("{} has no OrtGetApiBase", path));
  const ort::ApiBase* base = get_base();
  if (!base || !base->get_version_string || !base->get_api) return not_loaded("its OrtGetApiBase gives nothing");
  const char* version = base->get_version_string();
  const std::string version_text = version ? version : "";
  if (!recent_enough(version_text))
    return not_loaded(text::fill("version {} is older than 1.17", version_text));
  const void* table = base->get_api(ort::kApiVersion);
  if (!table) return not_loaded(text::fill("version {} does not offer API {}", version_text, ort::kApiVersion));
  return Library{table, version_text, handle};
}

std::expected<void, std::string> init(const std::string& path) {
  if (process().library) return {};
  auto library = load(path);
  if (!library) return std::unexpected(std::move(library).error());
  process().library = std::move(*library);
  return {};
}

struct OnnxNetwork::Session {
  ort::Session* session = nullptr;
  ort::MemoryInfo* cpu = nullptr;
  std::vector<std::string> output_names;

  ~Session() {
    if (session) api().get<ort::ReleaseSession>()(session);
    if (cpu) api().get<ort::ReleaseMemoryInfo>()(cpu);
  }
};

OnnxNetwork::OnnxNetwork(std::unique_ptr<Session> session) noexcept : session_(std::move(session)) {}
OnnxNetwork::OnnxNetwork(OnnxNetwork&&) noexcept = default;
OnnxNetwork& OnnxNetwork::operator=(OnnxNetwork&&) noexcept = default;
OnnxNetwork::~OnnxNetwork() = default;

std::expected<OnnxNetwork, std::string> OnnxNetwork::open(const std::string& path, std::uint64_t threads,
                                                          bool system_accelerator) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(text::fill("the model does not load ({}): {}", path, why));
  };
  if (!process().library) return fail("ONNX Runtime was not loaded");
  const Api ort = api();
  Process& state = process();
  if (!state.env) {
    if (auto error = ort.check(ort.get<ort::CreateEnv>()(ort::kLoggingWarning, "default", &state.env)))
      return fail(*error);
    std::atexit(release_env_at_exit);
  }

  Owned<ort::SessionOptions, ort::ReleaseSessionOptions> options;
  if (auto error = ort.check(ort.get<ort::CreateSessionOptions>()(&options.object))) return fail(*error);
  // Level 3 of the interface's levels (0, 1, 2, 3, 99), not 99 (everything).
  if (auto error = ort.check(ort.get<ort::SetSessionGraphOptimizationLevel>()(options.object, 3)))
    return fail(*error);
  const auto intra = static_cast<int>(std::min<std::uint64_t>(threads == 0 ? 1 : threads, INT_MAX));
  if (auto error = ort.check(ort.get<ort::SetIntraOpNumThreads>()(options.object, intra))) return fail(*error);
  if (system_accelerator) {
    // A runtime built without DirectML (every Linux build) lacks the entry: the session then runs
    // on the processor, which is what the user gets on such a machine anyway; not an error.
    auto append = reinterpret_cast<ort::AppendDirectMl>(::dlsym(state.library->handle, ort::kAppendDirectMlSymbol));
    if (append) (void)ort.check(append(options.object, 0));
  }

  auto session = std::make_unique<Session>();
  if (auto error = ort.check(ort.get<ort::CreateSession>()(state.env, path.c_str(), options.object, &session->session)))
    return fail(*error);
  if (auto error = ort.check(ort.get<ort::CreateCpuMemoryInfo>()(ort::kArenaAllocator, ort::kMemTypeDefault,
                                                                  &session->cpu)))
    return fail(*error);

  std::size_t outputs = 0;
  if (auto error = ort.check(ort.get<ort::SessionGetOutputCount>()(session->session, &outputs))) return fail(*error);
  ort::Allocator* allocator = nullptr;
  if (auto error = ort.check(ort.get<ort::GetAllocatorWithDefaultOptions>()(&allocator))) return fail(*error);
  for (std::size_t i = 0; i < outputs; ++i) {
    char* name = nullptr;
    if (auto error = ort.check(ort.get<ort::SessionGetOutputName>()(session->session, i, allocator, &name)))
      return fail(*error);
    session->output_names.emplace_back(name);
    (void)ort.check(ort.get<ort::AllocatorFree>()(allocator, name));
  }
  return OnnxNetwork(std::move(session));
}

namespace {

// The element count a shape needs; none when a dimension is negative or the count overflows,
// which the runtime then refuses in its own words.
std::optional<std::size_t> element_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (auto dimension : shape) {
    if (dimension < 0) return std::nullopt;
    if (__builtin_mul_overflow(count, static_cast<std::size_t>(dimension), &count)) return std::nullopt;
  }
  return count;
}

// Tensors of one run, released together.
struct RunValues {
  std::vector<ort::Value*> values;
  ~RunValues() {
    for (auto* value : values)
      if (value) api().get<ort::ReleaseValue>()(value);
  }
};

// One output's floats; a value that is no float tensor gives the refusal's text.
std::expected<std::vector<float>, std::string> floats_of(const Api& ort, ort::Value* value) {
  auto refused = [](std::string_view why) { return std::unexpected(text::fill("the model gave no numbers: {}", why)); };
  Owned<ort::TensorInfo, ort::ReleaseTensorTypeAndShapeInfo> info;
  if (auto error = ort.check(ort.get<ort::GetTensorTypeAndShape>()(value, &info.object))) return refused(*error);
  int type = 0;
  if (auto error = ort.check(ort.get<ort::GetTensorElementType>()(info.object, &type))) return refused(*error);
  if (type != ort::kElementFloat) return refused(text::fill("the output holds elements of type {}, not floats", type));
  std::size_t count = 0;
  if (auto error = ort.check(ort.get<ort::GetTensorShapeElementCount>()(info.object, &count))) return refused(*error);
  void* data = nullptr;
  if (auto error = ort.check(ort.get<ort::GetTensorMutableData>()(value, &data))) return refused(*error);
  const auto* first = static_cast<const float*>(data);
  return count == 0 ? std::vector<float>() : std::vector<float>(first, first + count);
}

}  // namespace

std::expected<Outputs, std::string> OnnxNetwork::run(std::span<const NetworkInput> inputs) {
  const Api ort = api();
  // The tensors point into these copies, which live until the run's end.
  std::vector<std::vector<float>> copies;
  copies.reserve(inputs.size());
  RunValues tensors;
  std::vector<const char*> input_names;
  for (const auto& input : inputs) {
    const auto needed = element_count(input.shape);
    if (needed && *needed != input.data.size())
      return std::unexpected(text::fill("input {}: it holds {} values where its shape needs {}", input.name,
                                        input.data.size(), *needed));
    auto& copy = copies.emplace_back(input.data.begin(), input.data.end());
    ort::Value*& tensor = tensors.values.emplace_back(nullptr);
    if (auto error = ort.check(ort.get<ort::CreateTensorWithDataAsOrtValue>()(
            session_->cpu, copy.data(), copy.size() * sizeof(float), input.shape.data(), input.shape.size(),
            ort::kElementFloat, &tensor)))
      return std::unexpected(text::fill("input {}: {}", input.name, *error));
    input_names.push_back(input.name.c_str());
  }

  std::vector<const char*> output_names;
  for (const auto& name : session_->output_names) output_names.push_back(name.c_str());
  RunValues results;
  results.values.assign(output_names.size(), nullptr);
  const auto* const* input_values = const_cast<const ort::Value* const*>(tensors.values.data());
  if (auto error = ort.check(ort.get<ort::Run>()(session_->session, nullptr, input_names.data(), input_values,
                                                  input_names.size(), output_names.data(), output_names.size(),
                                                  results.values.data())))
    return std::unexpected(text::fill("the model failed: {}", *error));

  Outputs outputs;
  outputs.reserve(results.values.size());
  for (auto* value : results.values) {
    auto floats = floats_of(ort, value);
    if (!floats) return std::unexpected(std::move(floats).error());
    outputs.push_back(std::move(*floats));
  }
  return outputs;
}

}  // namespace orvalune_ml::runtime
