// media: the engine's clip library. Pages upload audio files; `decode` turns one file into a
// `ClipAudio` (interleaved stereo, 16-bit integers or 32-bit floats), and `MediaLibrary` files the
// outcome under the upload's key: ready clips, keys still decoding, and the failure text of a key's
// last decode. Players and the offline mix take clips by key and share them by reference count.
//
// Threads: `decode` runs on the upload's blocking-pool thread and touches no shared state. The
// library's three collections each have a lock of their own and no call holds two at once; a
// collection whose lock was left broken counts as unavailable (empty, unchanged). Never call any of
// this from the audio thread: every operation allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "media/clip_budget.hpp"

namespace native_engine::media {

// Interleaved stereo samples (left, right, left, ...). `I16` has full scale 32768 (a consumer
// multiplies by 2^-15); `F32` has full scale 1.0.
using I16 = std::vector<std::int16_t>;
using F32 = std::vector<float>;
using Samples = std::variant<I16, F32>;

// One decoded file; immutable once built and shared between the library and every player.
struct ClipAudio {
  Samples samples;
  std::size_t frames = 0;        // stereo frames: the number of samples divided by two
  std::uint32_t sample_rate = 0;  // as the file's track declares it; no rate conversion
  bool mono = true;              // no decoded block had more than one channel: both sides equal
  ClipShare memory{};            // the clip budget's share of `samples`, given back with the clip
};

// Decodes a whole audio file held in memory. The name only hints at the format (its extension);
// it is never opened as a path. Answers the clip or an English failure text. Blocking, may take
// long, touches no shared state; any thread.
std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name);
// The same within a budget: the samples are taken from it as they are stored, and the decode fails
// at the first block that does not fit. The clip keeps its share until it is freed.
std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name,
                                             std::shared_ptr<ClipBudget> budget);
// The same with storage for more than `most_samples` samples in all failing as it does when the
// system's memory runs out (the way tests reach that failure).
std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name,
                                             std::shared_ptr<ClipBudget> budget, std::size_t most_samples);

// The format hint taken from a file name: the piece after the last '.' (the whole name when it has
// none) when it is shorter than 6 bytes, else nothing (an empty text).
std::string_view extension_hint(std::string_view name) noexcept;

struct MediaFailure {
  std::string key;
  std::string message;
};

// The library as pages see it; lists in no defined order.
struct MediaStatus {
  std::vector<std::string> ready;
  std::vector<std::string> loading;
  std::vector<MediaFailure> failed;
};

// The library's three collections, each behind a lock of its own that guards only it: the ready
// clips by key, the keys still decoding, and the failure texts by key with the keys in the order
// their texts came (oldest first). Any thread.
struct MediaCollections {
  using Clips = std::map<std::string, std::shared_ptr<const ClipAudio>, std::less<>>;
  using Pending = std::set<std::string, std::less<>>;
  struct Failures {
    struct Entry {
      std::string message;
      std::uint64_t order = 0;
    };
    std::map<std::string, Entry, std::less<>> by_key;
    std::map<std::uint64_t, std::string> by_order;
    std::uint64_t next = 0;
  };

  Guarded<Clips> clips;
  Guarded<Pending> pending;
  Guarded<Failures> failures;
};

// The clips of one engine. Lives as long as the engine; no clip is removed, a clip is only
// replaced by a later successful decode of its key. Every hello lists the library, so it is
// bounded: at most `most_clips` clips (a new key past that fails) and the newest
// `most_failures` failure texts (an older one is forgotten). All calls block briefly on one lock
// at a time.
class MediaLibrary {
public:
  static constexpr std::size_t most_clips = 4096;
  static constexpr std::size_t most_failures = 64;

  // Decoded clips may take `clip_memory` bytes together (see `budget`). The library files into
  // `collections`, empty ones of its own unless the caller passes them (a test that holds them can
  // leave a lock broken, as a failed holder would).
  explicit MediaLibrary(std::size_t clip_memory = default_memory_budget(),
                        std::shared_ptr<MediaCollections> collections = std::make_shared<MediaCollections>())
      : collections_(std::move(collections)), budget_(std::make_shared<ClipBudget>(clip_memory)) {}
  MediaLibrary(const MediaLibrary&) = delete;
  MediaLibrary& operator=(const MediaLibrary&) = delete;

  // Lists the key as loading (once, however often it is begun). Call before decoding an upload.
  void begin(std::string_view key);

  // Why a clip under this key cannot be filed (the library is full and the key is new), or none.
  // Ask before decoding an upload; `finish` checks again.
  std::optional<std::string> refusal(std::string_view key) const;

  // Files the outcome of `decode` for a begun key: the key stops loading; a clip replaces any older
  // clip of the key and clears its failure; a failure text replaces the key's older text and
  // leaves an older clip ready. A clip that `refusal` turns away is filed as that failure. Call
  // once after each `begin`, on the same thread.
  void finish(std::string_view key, std::expected<ClipAudio, std::string> result);

  // The clip filed under the key (compared byte for byte) as a new reference, or null.
  std::shared_ptr<const ClipAudio> get(std::string_view key) const;

  // The ready, loading and failed keys, each list taken under its own lock in turn.
  MediaStatus status() const;

  // The memory that uploads decode into: pass it to `decode`. Lives as long as any clip of it.
  const std::shared_ptr<ClipBudget>& budget() const noexcept { return budget_; }

private:
  using Failures = MediaCollections::Failures;

  // Any thread; never null. Readers lock through it too, so const calls stay const.
  const std::shared_ptr<MediaCollections> collections_;
  const std::shared_ptr<ClipBudget> budget_;
};

}  // namespace native_engine::media
