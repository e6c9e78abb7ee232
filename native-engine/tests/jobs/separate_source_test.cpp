#include "jobs/separate_source.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace separate = native_engine::separate;

TEST(SourceExtension, KeepsAShortPlainExtensionInItsCaseAndCallsAnythingElseAudio) {
  const struct {
    std::string url;
    std::string extension;
  } cases[] = {
      {"https://a.test/songs/Song.MP3?x=1.wav", "MP3"},
      {"https://a.test/songs/take.flac#t=2.ogg", "flac"},
      {"https://a.test/songs/archive.tar.m4a", "m4a"},
      {"https://a.test/songs/noextension", "audio"},
      {"https://a.test/songs/long.abcdef", "audio"},
      {"https://a.test/songs/song.m-4a", "audio"},
      {"https://a.test/songs/trailing.", "audio"},
      {"https://a.test/dotted.dir/song", "audio"},
      {"https://a.test/songs/12345", "audio"},
  };
  for (const auto& c : cases) EXPECT_EQ(separate::source_extension(c.url), c.extension) << c.url;
}

TEST(AudioHost, TakesOnlyHttpsFromAllowedOriginsOrTheStorageWithAPlainAuthority) {
  test_support::TempUserFolders folders;
  folders.write_preference("dev-origins", "https://localhost:8443\n");
  test_support::ScopedEnv origins("ORVALUNE_ENGINE_ORIGINS", std::nullopt);
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://localhost:8443/song.wav", true},
      {"https://LOCALHOST:8443/song.wav", true},
      {"https://localhost:8443", true},
      {"https://www.orvalune.com/files/song.wav", true},
      {"https://bucket.r2.cloudflarestorage.com/song.wav?sig=1", true},
      {"https://localhost/song.wav", false},
      {"https://localhost:9443/song.wav", false},
      {"http://localhost:8443/song.wav", false},
      {"HTTPS://localhost:8443/song.wav", false},
      {"https://user@localhost:8443/song.wav", false},
      {"https://localhost:8443\\@evil.test/song.wav", false},
      {"https:///song.wav", false},
      {"https://evil.test/song.wav", false},
      {"https://orvalune.com.evil.test/song.wav", false},
      {"localhost:8443/song.wav", false},
  };
  for (const auto& c : cases) EXPECT_EQ(separate::audio_host_allowed(c.url), c.allowed) << c.url;
}
