/*
 * Checks how a media library moves keys between loading, ready and failed, and how a format hint
 * is cut from a file name. The library tests drive one cycle: begin marks a key as loading, finish
 * ends that with either a clip or an error text, and status and get show the outcome. Test clips
 * are filled with one constant value, so the first sample tells which upload a key holds.
 */
#include "media.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace media = native_engine::media;
using media::ClipAudio;
using media::MediaLibrary;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// Two samples per frame, so the default 4 frames give 8 equal values. With 0 frames there would be
// no first sample to read back.
ClipAudio clip_of(std::int16_t value, std::size_t frames = 4) {
  return ClipAudio{media::I16(frames * 2, value), frames, 48000, true};
}

// Turns the failures into key and message pairs, in list order, so that matchers can compare them
// directly.
std::vector<std::pair<std::string, std::string>> failed_of(const media::MediaStatus& status) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& failure : status.failed) out.emplace_back(failure.key, failure.message);
  return out;
}

// The clip must be non-null and hold at least one sample; std::get throws if the samples are
// stored as another type than I16.
std::int16_t first_sample(const std::shared_ptr<const ClipAudio>& clip) {
  return std::get<media::I16>(clip->samples).front();
}

}  // namespace

TEST(MediaLibrary, KeyGoesFromLoadingToReadyAndAFailedReuploadKeepsTheOldClip) {
  MediaLibrary library;
  EXPECT_EQ(library.get("k"), nullptr);

  library.begin("k");
  library.begin("k");  // listed once however often it is begun
  EXPECT_THAT(library.status().loading, ElementsAre("k"));
  EXPECT_THAT(library.status().ready, IsEmpty());
  EXPECT_EQ(library.get("k"), nullptr);

  library.finish("k", clip_of(1));
  // Held until the end of the test, so later checks can compare pointers, not just contents, and
  // read this clip after it has been replaced.
  auto first = library.get("k");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first_sample(first), 1);
  EXPECT_THAT(library.status().loading, IsEmpty());
  EXPECT_THAT(library.status().ready, ElementsAre("k"));

  // While a re-upload decodes, the older clip stays ready and playable.
  library.begin("k");
  EXPECT_THAT(library.status().loading, ElementsAre("k"));
  EXPECT_THAT(library.status().ready, ElementsAre("k"));
  EXPECT_EQ(library.get("k"), first);

  library.finish("k", std::unexpected(std::string("The file holds no audio")));
  auto status = library.status();
  EXPECT_THAT(status.ready, ElementsAre("k"));
  EXPECT_THAT(status.loading, IsEmpty());
  EXPECT_THAT(failed_of(status), ElementsAre(std::pair<std::string, std::string>("k", "The file holds no audio")));
  EXPECT_EQ(library.get("k"), first);

  // A later failure replaces the text; a success replaces the clip and clears the failure.
  library.begin("k");
  library.finish("k", std::unexpected(std::string("second")));
  EXPECT_THAT(failed_of(library.status()), ElementsAre(std::pair<std::string, std::string>("k", "second")));
  library.begin("k");
  library.finish("k", clip_of(3));
  EXPECT_THAT(library.status().failed, IsEmpty());
  EXPECT_EQ(first_sample(library.get("k")), 3);
  // A holder of the replaced clip keeps a valid clip.
  EXPECT_EQ(first_sample(first), 1);
}

TEST(MediaLibrary, KeysAreKeptApartByteForByte) {
  MediaLibrary library;
  for (std::string key : {"a", "A", "a ", ""}) {
    library.begin(key);
    // Gives each key its own value, so mixed-up keys would show: "a" gets 10, "A" 11, "a " 20 and
    // the empty key 0.
    library.finish(key, clip_of(static_cast<std::int16_t>(key.size() * 10 + (key == "A"))));
  }
  library.begin("b");
  library.finish("b", std::unexpected(std::string("bad")));
  library.begin("loading");
  auto status = library.status();
  EXPECT_THAT(status.ready, UnorderedElementsAre("a", "A", "a ", ""));
  EXPECT_THAT(status.loading, ElementsAre("loading"));
  EXPECT_THAT(failed_of(status), ElementsAre(std::pair<std::string, std::string>("b", "bad")));
  EXPECT_EQ(first_sample(library.get("A")), 11);
  EXPECT_EQ(first_sample(library.get("a ")), 20);
  // A failed first upload leaves nothing to play, unlike a failed re-upload, where the older clip
  // stays.
  EXPECT_EQ(library.get("b"), nullptr);
  EXPECT_EQ(library.get("a  "), nullptr);
}

TEST(MediaLibrary, ABrokenCollectionIsEmptyAndUnchangedWhileTheOthersWork) {
  using Collection = MediaLibrary::Collection;
  for (auto broken : {Collection::clips, Collection::pending, Collection::failures}) {
    SCOPED_TRACE(static_cast<int>(broken));
    MediaLibrary library;
    library.begin("old");
    library.finish("old", std::unexpected(std::string("old failure")));
    library.begin("old");
    library.finish("old", clip_of(1));  // clears the failure when that list works
    library.begin("bad");
    library.finish("bad", std::unexpected(std::string("bad failure")));
    // Broken only now, when "old" has a clip and "bad" a failure, so the checks also cover entries
    // filed before the break.
    library.mark_broken(broken);

    library.begin("new");
    library.begin("stuck");
    library.finish("new", clip_of(2));
    library.finish("bad", clip_of(3));
    library.begin("gone");
    library.finish("gone", std::unexpected(std::string("gone failure")));
    auto status = library.status();

    if (broken == Collection::clips) {
      EXPECT_THAT(status.ready, IsEmpty());
      // "old" was filed while the collection still worked, yet it is no longer found.
      EXPECT_EQ(library.get("old"), nullptr);
      EXPECT_EQ(library.get("new"), nullptr);
    } else {
      // "bad" counts as ready because its second finish brought a clip; "gone" only ever failed.
      EXPECT_THAT(status.ready, UnorderedElementsAre("old", "new", "bad"));
      EXPECT_EQ(first_sample(library.get("new")), 2);
    }
    // "stuck" is the one key begun and never finished, so it alone can still be loading.
    if (broken == Collection::pending) EXPECT_THAT(status.loading, IsEmpty());
    else EXPECT_THAT(status.loading, ElementsAre("stuck"));
    if (broken == Collection::failures) {
      EXPECT_THAT(status.failed, IsEmpty());
    } else {
      // The later success of "bad" clears its failure even when its clip could not be filed.
      EXPECT_THAT(failed_of(status), ElementsAre(std::pair<std::string, std::string>("gone", "gone failure")));
    }
  }
}

// The hint is the piece after the last dot, or the whole name when there is no dot. A piece that
// is too long gives an empty hint: "five5" with 5 characters passes, "backup" with 6 does not.
TEST(MediaDecode, FormatHintIsTheShortLastPieceOfTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"song.mp3", "mp3"},      {"take", "take"},        {"song.backup", ""}, {"ends.", ""},
      {"a.b.flac", "flac"},     {"x.txt", "txt"},        {"", ""},            {"long-name", ""},
      {"five5", "five5"},       {".wav", "wav"},         {"dir/a.m4a", "m4a"},
  };
  for (const auto& [name, hint] : cases) EXPECT_EQ(media::extension_hint(name), hint) << name;
}
