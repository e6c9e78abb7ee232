// ort_api: the few entries of ONNX Runtime's C interface that the runtime adapter calls, declared
// here because no header of the library is at hand. `OrtGetApiBase` hands out the API table, an
// array of function pointers that only ever grows at its end; each entry below is named by its
// position in that table and typed by its public signature. The adapter asks for table version 17
// (runtime 1.17), so only positions that version already had are used.
//
// Threads: declarations only. The library's objects are opaque; they are made and released through
// the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvalune_ml::ort {

struct Status;
struct Env;
struct SessionOptions;
struct Session;
struct RunOptions;
struct Value;
struct MemoryInfo;
struct Allocator;
struct TensorInfo;

// What `OrtGetApiBase` returns.
struct ApiBase {
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};
using GetApiBase = const ApiBase* (*)();

inline constexpr std::uint32_t kApiVersion = 17;

// Values of the interface's enumerations that the adapter passes or compares.
inline constexpr int kLoggingWarning = 2;
inline constexpr int kElementFloat = 1;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;

// One table entry: its position and its function type.
template <std::size_t Position, class Function>
struct Entry {
  static constexpr std::size_t position = Position;
  using type = Function*;
};

using GetErrorMessage = Entry<2, const char*(const Status*)>;
using CreateEnv = Entry<3, Status*(int logging_level, const char* log_id, Env** out)>;
using CreateSession = Entry<7, Status*(const Env*, const char* model_path, const SessionOptions*, Session** out)>;
using Run = Entry<9, Status*(Session*, const RunOptions*, const char* const* input_names, const Value* const* inputs,
                             std::size_t input_count, const char* const* output_names, std::size_t output_count,
                             Value** outputs)>;
using CreateSessionOptions = Entry<10, Status*(SessionOptions** out)>;
using SetSessionGraphOptimizationLevel = Entry<23, Status*(SessionOptions*, int level)>;
using SetIntraOpNumThreads = Entry<24, Status*(SessionOptions*, int threads)>;
using SessionGetOutputCount = Entry<31, Status*(const Session*, std::size_t* out)>;
using SessionGetOutputName = Entry<37, Status*(const Session*, std::size_t index, Allocator*, char** out)>;
using CreateTensorWithDataAsOrtValue =
    Entry<49, Status*(const MemoryInfo*, void* data, std::size_t bytes, const std::int64_t* shape,
                      std::size_t shape_length, int element_type, Value** out)>;
using GetTensorMutableData = Entry<51, Status*(Value*, void** out)>;
using GetTensorElementType = Entry<60, Status*(const TensorInfo*, int* out)>;
using GetTensorShapeElementCount = Entry<64, Status*(const TensorInfo*, std::size_t* out)>;
using GetTensorTypeAndShape = Entry<65, Status*(const Value*, TensorInfo** out)>;
using CreateCpuMemoryInfo = Entry<69, Status*(int allocator_type, int mem_type, MemoryInfo** out)>;
using AllocatorFree = Entry<76, Status*(Allocator*, void* pointer)>;
using GetAllocatorWithDefaultOptions = Entry<78, Status*(Allocator** out)>;
using ReleaseEnv = Entry<92, void(Env*)>;
using ReleaseStatus = Entry<93, void(Status*)>;
using ReleaseMemoryInfo = Entry<94, void(MemoryInfo*)>;
using ReleaseSession = Entry<95, void(Session*)>;
using ReleaseValue = Entry<96, void(Value*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void(TensorInfo*)>;
using ReleaseSessionOptions = Entry<100, void(SessionOptions*)>;

// The exported function that adds DirectML to session options, present only in builds with it.
using AppendDirectMl = Status* (*)(SessionOptions*, int device_id);
inline constexpr const char* kAppendDirectMlSymbol = "OrtSessionOptionsAppendExecutionProvider_DML";

// The entry of an API table, typed.
template <class E>
typename E::type entry(const void* table) noexcept {
  return reinterpret_cast<typename E::type>(static_cast<void* const*>(table)[E::position]);
}

}  // namespace orvalune_ml::ort
