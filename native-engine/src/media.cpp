/*
 * Tracks each clip by key from loading to ready or failed. `begin` marks a key as pending, and
 * `finish` clears that mark and files either the clip or the error text; `get` and `status` read
 * the result. Clips, pending keys and failures have a lock each, taken one after another and not
 * nested, so no lock order can deadlock. A collection whose lock cannot be had is skipped.
 */
#include "media.hpp"

#include <utility>

namespace native_engine::media {

// "take.flac" gives "flac" and a bare "mp3" gives itself, while "a.backup" gives nothing, as six
// characters are too many. The view points into `name`.
std::string_view extension_hint(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  const auto last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return last.size() < 6 ? last : std::string_view{};
}

std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name) {
  (void)bytes;
  (void)name;
  return std::unexpected(std::string("Not an audio file the engine reads: the decoder is not built yet"));
}

// An earlier clip or failure under the key stays until `finish`, so a key can be ready and loading
// at once.
void MediaLibrary::begin(std::string_view key) {
  if (auto pending = pending_.lock()) (*pending)->emplace(key);
}

// A failed reload records its message but leaves the older clip in place for `get`.
void MediaLibrary::finish(std::string_view key, std::expected<ClipAudio, std::string> result) {
  if (auto pending = pending_.lock()) {
    if (auto found = (*pending)->find(key); found != (*pending)->end()) (*pending)->erase(found);
  }
  if (result) {
    // Shared before the lock is taken, so the clips lock covers only the map change. A clip that
    // cannot be filed (broken lock) is released when `clip` goes out of scope.
    auto clip = std::make_shared<const ClipAudio>(std::move(*result));
    std::shared_ptr<const ClipAudio> older;
    if (auto clips = clips_.lock()) {
      auto& slot = (**clips)[std::string(key)];
      older = std::exchange(slot, std::move(clip));
    }
    // `older` is released here, outside the lock: freeing a long clip takes a while.
    older.reset();
    if (auto failures = failures_.lock()) {
      if (auto found = (*failures)->find(key); found != (*failures)->end()) (*failures)->erase(found);
    }
  } else if (auto failures = failures_.lock()) {
    (**failures)[std::string(key)] = std::move(result.error());
  }
}

// The caller shares ownership, so the clip outlives a later replacement in the map.
std::shared_ptr<const ClipAudio> MediaLibrary::get(std::string_view key) const {
  auto clips = clips_.lock();
  if (!clips) return nullptr;
  auto found = (*clips)->find(key);
  return found == (*clips)->end() ? nullptr : found->second;
}

// Not one snapshot: a key that finishes between the clips and pending reads can be missing from
// both lists.
MediaStatus MediaLibrary::status() const {
  MediaStatus status;
  if (auto clips = clips_.lock()) {
    status.ready.reserve((*clips)->size());
    for (const auto& [key, clip] : **clips) status.ready.push_back(key);
  }
  if (auto pending = pending_.lock()) status.loading.assign((*pending)->begin(), (*pending)->end());
  if (auto failures = failures_.lock()) {
    status.failed.reserve((*failures)->size());
    for (const auto& [key, message] : **failures) status.failed.push_back({key, message});
  }
  return status;
}

void MediaLibrary::mark_broken(Collection which) noexcept {
  switch (which) {
    case Collection::clips: clips_.mark_broken(); break;
    case Collection::pending: pending_.mark_broken(); break;
    case Collection::failures: failures_.mark_broken(); break;
  }
}

}  // namespace native_engine::media
