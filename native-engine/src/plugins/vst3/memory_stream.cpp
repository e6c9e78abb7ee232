/*
 * Lets a plug-in read and write a growing byte list through a table of C function pointers. The
 * calls in the table turn the interface pointer back into the stream and hold its lock while they
 * work on the bytes and the one position they share. The position never passes the end: reading
 * stops there, writing extends the list first, and seeking is clamped. Since writing leaves the
 * position behind the new data, a reader has to seek back or be given a new stream over a copy of
 * the bytes.
 */
#include "plugins/vst3/memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace native_engine::plugins::vst3 {

struct MemoryStream::Calls {
  static MemoryStream* from(abi::IBStream* self) noexcept { return reinterpret_cast<MemoryStream*>(self); }

  static abi::tresult read(abi::IBStream* self, void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead) noexcept {
    auto content = from(self)->content_.lock();
    if (!content) return abi::kResultFalse;
    // A negative count is treated as 0 and succeeds without copying.
    const std::uint64_t wanted = static_cast<std::uint64_t>(std::max(numBytes, 0));
    // The subtraction cannot wrap, as the position is at most the size. With 10 bytes and the
    // position at 8, a request for 5 gives 2. At the end the call still succeeds with 0 bytes, so
    // a reader finds the end by the count and not by the result.
    const std::uint64_t n = std::min<std::uint64_t>(wanted, (*content)->bytes.size() - (*content)->position);
    if (n > 0 && !buffer) return abi::kInvalidArgument;
    if (n > 0) std::memcpy(buffer, (*content)->bytes.data() + (*content)->position, n);
    (*content)->position += n;
    if (numBytesRead) *numBytesRead = static_cast<std::int32_t>(n);
    return abi::kResultOk;
  }

  static abi::tresult write(abi::IBStream* self, void* buffer, std::int32_t numBytes,
                            std::int32_t* numBytesWritten) noexcept {
    auto content = from(self)->content_.lock();
    if (!content) return abi::kResultFalse;
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(numBytes, 0));
    if (n > 0 && !buffer) return abi::kInvalidArgument;
    auto& bytes = (*content)->bytes;
    auto& position = (*content)->position;
    // The function is noexcept and is called from plug-in code, so an allocation failure that
    // escaped would end the process.
    try {
      // The list only grows: 5 bytes written at position 2 of a 4-byte list make it 7 long, while
      // a write that ends inside the list keeps the bytes after it.
      if (position + n > bytes.size()) bytes.resize(position + n);
    } catch (...) {
      return abi::kResultFalse;  // out of memory: nothing written, the stream unchanged
    }
    if (n > 0) std::memcpy(bytes.data() + position, buffer, n);
    position += n;
    if (numBytesWritten) *numBytesWritten = static_cast<std::int32_t>(n);
    return abi::kResultOk;
  }

  static abi::tresult seek(abi::IBStream* self, std::int64_t pos, std::int32_t mode, std::int64_t* result) noexcept {
    auto content = from(self)->content_.lock();
    if (!content) return abi::kResultFalse;
    const auto length = static_cast<std::int64_t>((*content)->bytes.size());
    std::int64_t base = 0;
    // For a length of 10 and a position of 4, moving by -6 from the current position lands on 0,
    // and 5 past the end lands on 10. The caller is told the position reached, not the one it
    // asked for.
    switch (mode) {
      case abi::kIBSeekSet: base = 0; break;
      case abi::kIBSeekCur: base = static_cast<std::int64_t>((*content)->position); break;
      case abi::kIBSeekEnd: base = length; break;
      default: return abi::kInvalidArgument;
    }
    // Clamped to 0 .. length without forming base + pos, which could overflow.
    const std::int64_t position = pos < -base ? 0 : pos > length - base ? length : base + pos;
    (*content)->position = static_cast<std::uint64_t>(position);
    if (result) *result = position;
    return abi::kResultOk;
  }

  static abi::tresult tell(abi::IBStream* self, std::int64_t* pos) noexcept {
    auto content = from(self)->content_.lock();
    if (!content) return abi::kResultFalse;
    if (pos) *pos = static_cast<std::int64_t>((*content)->position);
    return abi::kResultOk;
  }

  // One constant table serves all streams; the shared reference-counting entries come first, where
  // a caller expects them in any interface.
  static constexpr abi::IBStreamVtbl table{HostUnknown<MemoryStream>::table, &read, &write, &seek, &tell};
};

MemoryStream::MemoryStream(std::vector<std::uint8_t> bytes) : iface{&Calls::table}, content_(Content{std::move(bytes), 0}) {}

Ref<MemoryStream> MemoryStream::make(std::vector<std::uint8_t> bytes) { return make_host<MemoryStream>(std::move(bytes)); }

std::vector<std::uint8_t> MemoryStream::bytes() {
  auto content = content_.lock();
  if (!content) return {};
  return (*content)->bytes;
}

}  // namespace native_engine::plugins::vst3
