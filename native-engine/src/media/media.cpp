#include "media/media.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "decode/audio_file.hpp"
#include "media/clip_storage.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"

namespace native_engine::media {

std::string_view extension_hint(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  const auto last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return last.size() < 6 ? last : std::string_view{};
}

namespace {

// Clips longer than three hours are decoded whole, but no more than that is reserved up front.
constexpr std::uint64_t kLongestReservedSeconds = 10800;

// Storage beyond the decode's ceiling fails as an exhausted allocator would.
void check_ceiling(std::size_t samples, std::size_t most_samples) {
  if (samples > most_samples) throw std::bad_alloc();
}

std::string over_budget_text(const ClipBudget& budget) {
  return text::fill("The clip does not fit in the memory kept for decoded clips ({} MiB in all)",
                    budget.limit() / 1'048'576);
}

std::string describe(const audio_file::Failure& failure) {
  switch (failure.stage) {
    case audio_file::Stage::detect: return "Not an audio file the engine reads: " + failure.detail;
    case audio_file::Stage::no_track: return "The file has no audio track";
    case audio_file::Stage::no_rate: return "The file does not say its sample rate";
    case audio_file::Stage::no_decoder: return "No decoder for this audio: " + failure.detail;
    case audio_file::Stage::read:
    case audio_file::Stage::decode: break;
  }
  return "The audio stops decoding: " + failure.detail;
}

std::int16_t to_i16(float value) noexcept {
  return numeric::saturate<std::int16_t>(numeric::round_half_away(value * 32768.0f));
}

// Reads every block into the storage; the failure text when the stream stops early.
template <class Storage, class Convert>
std::expected<void, std::string> read_all(audio_file::Reader& reader, Storage& samples, bool& mono, ClipShare& share,
                                          std::size_t most_samples, Convert convert) {
  ClipStorage<Storage, Convert> storage(share, convert);
  const auto& track = reader.track();
  if (track.declared_frames) {
    // The container's length, at most three hours, is reserved when the bytes can plausibly hold
    // it (headers can claim any length); else the pieces grow from small ones.
    const auto frames = std::min(*track.declared_frames, std::uint64_t{track.sample_rate} * kLongestReservedSeconds);
    if (frames <= track.frames_bound) {
      check_ceiling(static_cast<std::size_t>(2 * frames), most_samples);
      storage.try_reserve(static_cast<std::size_t>(2 * frames));
    }
  }
  for (;;) {
    auto block = reader.next();
    if (!block) return std::unexpected(describe(block.error()));
    if (!*block) break;
    if ((*block)->channels >= 2) mono = false;
    check_ceiling(storage.size() + (*block)->stereo.size(), most_samples);
    storage.append((*block)->stereo);
  }
  samples = storage.finish();
  return {};
}

}  // namespace

std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name) {
  return decode(std::move(bytes), name, nullptr);
}

std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name,
                                             std::shared_ptr<ClipBudget> budget) {
  return decode(std::move(bytes), name, std::move(budget), std::numeric_limits<std::size_t>::max());
}

std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name,
                                             std::shared_ptr<ClipBudget> budget, std::size_t most_samples) {
  auto reader = audio_file::Reader::open(std::make_unique<audio_file::MemorySource>(std::move(bytes)), extension_hint(name));
  if (!reader) return std::unexpected(describe(reader.error()));
  const auto& track = reader->track();

  ClipAudio clip;
  clip.memory = ClipShare(budget);
  clip.sample_rate = track.sample_rate;
  // Lossy sources and sources of at most 16 bits lose nothing as 16-bit integers, at half the memory.
  if (track.lossy || (track.declared_bits > 0 && track.declared_bits <= 16)) clip.samples = I16{};
  else clip.samples = F32{};

  try {
    auto read = std::visit(
        [&](auto& storage) {
          if constexpr (std::is_same_v<std::decay_t<decltype(storage)>, I16>)
            return read_all(*reader, storage, clip.mono, clip.memory, most_samples, to_i16);
          else
            return read_all(*reader, storage, clip.mono, clip.memory, most_samples, [](float value) { return value; });
        },
        clip.samples);
    if (!read) return std::unexpected(std::move(read.error()));
  } catch (const std::bad_alloc&) {
    return std::unexpected("The audio stops decoding: " + audio_file::out_of_memory_text());
  } catch (const OverBudget&) {
    return std::unexpected(over_budget_text(*budget));
  }
  const auto samples = std::visit([](const auto& storage) { return storage.size(); }, clip.samples);
  if (samples < 2) return std::unexpected(std::string("The file holds no audio"));
  clip.frames = samples / 2;
  return clip;
}

void MediaLibrary::begin(std::string_view key) {
  if (auto pending = collections_->pending.lock()) (*pending)->emplace(key);
}

namespace {

std::string full_library_text() {
  return text::fill("The engine holds the most clips it keeps ({} in all)", MediaLibrary::most_clips);
}

void forget_failure(auto& failures, std::string_view key) {
  auto found = failures.by_key.find(key);
  if (found == failures.by_key.end()) return;
  failures.by_order.erase(found->second.order);
  failures.by_key.erase(found);
}

}  // namespace

std::optional<std::string> MediaLibrary::refusal(std::string_view key) const {
  auto clips = collections_->clips.lock();
  if (!clips || (*clips)->size() < most_clips || (*clips)->contains(key)) return std::nullopt;
  return full_library_text();
}

void MediaLibrary::finish(std::string_view key, std::expected<ClipAudio, std::string> result) {
  if (auto pending = collections_->pending.lock()) {
    if (auto found = (*pending)->find(key); found != (*pending)->end()) (*pending)->erase(found);
  }
  if (result) {
    // Shared before the lock is taken, so the clips lock covers only the map change. A clip that
    // cannot be filed (broken lock, or a full library) is released when `clip` goes out of scope.
    auto clip = std::make_shared<const ClipAudio>(std::move(*result));
    std::shared_ptr<const ClipAudio> older;
    std::optional<std::string> refused;
    if (auto clips = collections_->clips.lock()) {
      if ((*clips)->size() >= most_clips && !(*clips)->contains(key)) {
        refused = full_library_text();
      } else {
        auto& slot = (**clips)[std::string(key)];
        older = std::exchange(slot, std::move(clip));
      }
    }
    // `older` is released here, outside the lock: freeing a long clip takes a while.
    older.reset();
    clip.reset();
    if (refused) {
      result = std::unexpected(std::move(*refused));
    } else {
      if (auto failures = collections_->failures.lock()) forget_failure(**failures, key);
      return;
    }
  }
  if (auto failures = collections_->failures.lock()) {
    auto& kept = **failures;
    forget_failure(kept, key);
    const auto order = kept.next++;
    kept.by_key.emplace(std::string(key), Failures::Entry{std::move(result.error()), order});
    kept.by_order.emplace(order, std::string(key));
    // Only the newest texts are listed: the oldest goes once there are more.
    if (kept.by_order.size() > most_failures) {
      kept.by_key.erase(kept.by_order.begin()->second);
      kept.by_order.erase(kept.by_order.begin());
    }
  }
}

std::shared_ptr<const ClipAudio> MediaLibrary::get(std::string_view key) const {
  auto clips = collections_->clips.lock();
  if (!clips) return nullptr;
  auto found = (*clips)->find(key);
  return found == (*clips)->end() ? nullptr : found->second;
}

MediaStatus MediaLibrary::status() const {
  MediaStatus status;
  if (auto clips = collections_->clips.lock()) {
    status.ready.reserve((*clips)->size());
    for (const auto& [key, clip] : **clips) status.ready.push_back(key);
  }
  if (auto pending = collections_->pending.lock()) status.loading.assign((*pending)->begin(), (*pending)->end());
  if (auto failures = collections_->failures.lock()) {
    status.failed.reserve((*failures)->by_key.size());
    for (const auto& [key, entry] : (*failures)->by_key) status.failed.push_back({key, entry.message});
  }
  return status;
}

}  // namespace native_engine::media
