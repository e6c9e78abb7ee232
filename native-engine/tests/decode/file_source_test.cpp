/*
 * Runs the file-backed source through short reads, a read at the end and seeks in both directions,
 * and checks that a failed open gives the system's text.
 */
#include "decode/file_source.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../support/scoped_env.hpp"

namespace audio_file = native_engine::audio_file;
using audio_file::FileSource;

using test_support::TempFolder;

TEST(AudioFileFileSource, ReadsInPiecesAndSeeksAnywhere) {
  TempFolder folder;
  const auto path = folder.write("bytes", "abcde");
  auto source = FileSource::open(path.string());
  ASSERT_TRUE(source) << source.error();
  std::uint8_t buffer[3] = {};
  EXPECT_EQ((*source)->size(), 5u);
  EXPECT_EQ((*source)->read(buffer), 3u);
  EXPECT_EQ(buffer[2], 'c');
  EXPECT_EQ((*source)->read(buffer), 2u);
  EXPECT_EQ(buffer[1], 'e');
  EXPECT_EQ((*source)->read(buffer), 0u);
  ASSERT_TRUE((*source)->seek(1));
  EXPECT_EQ((*source)->read(buffer), 3u);
  EXPECT_EQ(buffer[0], 'b');
  // Seeking beyond the 5 bytes is accepted; only the next read tells, by giving 0 bytes, the sign
  // of the end and not of a failure.
  ASSERT_TRUE((*source)->seek(1000));
  EXPECT_EQ((*source)->read(buffer), 0u);
}

TEST(AudioFileFileSource, AFileThatCannotBeOpenedGivesTheSystemsReason) {
  TempFolder folder;
  auto source = FileSource::open((folder.path() / "missing.wav").string());
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "No such file or directory");
}
