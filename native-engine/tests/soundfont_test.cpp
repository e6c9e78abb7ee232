/*
 * Runs the SoundFont service against a started TestEngine and checks what a caller can observe
 * afterwards: the status held in the shared settings, the hello generation counter and the cache
 * file on disk. One test uploads bytes that are no bank, one uploads a real bank and then loads it
 * back from the cache, and one loads with no cache present. Each test waits for the engine to
 * settle first, so that start-up work does not disturb the values it compares.
 */
#include "soundfont.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "server.hpp"
#include "support/test_engine.hpp"

namespace soundfont = native_engine::soundfont;
using Status = native_engine::protocol::SoundFontInfo;
using test_support::TestEngine;

namespace {

// Returns a copy: the temporary from lock() lasts until the end of this expression, so callers
// hold no lock while they assert.
Status status_of(native_engine::server::Shared& shared) { return (*shared.settings.lock())->soundfont; }

std::vector<std::uint8_t> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(SoundFontService, RefusedUploadsFailWithTheirTextAndAskNothingElse) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto before = shared.hello_generation->load();
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'b', 'a', 'n', 'k', 0, 0};
  soundfont::upload(shared, junk);
  const auto status = status_of(shared);
  // Must be an ASSERT, since std::get below throws when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<Status::Failed>(status.kind));
  EXPECT_FALSE(std::get<Status::Failed>(status.kind).message.empty());
  EXPECT_EQ(shared.hello_generation->load(), before + 2);  // loading, then failed
  EXPECT_FALSE(std::filesystem::exists(*soundfont::cache_file()));
}

TEST(SoundFontService, AnUploadedBankIsInstalledKeptAndLoadedAtTheNextStart) {
  const std::filesystem::path bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (!std::filesystem::exists(bank)) GTEST_SKIP() << "the Debian bank timgm6mb-soundfont is not installed";
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto bytes = read_file(bank);
  soundfont::upload(shared, bytes);
  EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
  EXPECT_TRUE(shared.sound->get().font);
  EXPECT_EQ(read_file(*soundfont::cache_file()), bytes);

  // The same folders: a fresh load of the cache installs it again.
  (*shared.settings.lock())->soundfont = {Status::Missing{}};
  // The status was just reset to Missing, so Ready below cannot be left over from the upload.
  soundfont::load_cached(shared);
  EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
}

TEST(SoundFontService, WithoutACacheFileTheStartUpLoadDoesNothing) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto before = shared.hello_generation->load();
  soundfont::load_cached(shared);
  EXPECT_EQ(status_of(shared), Status{Status::Missing{}});
  // An unchanged counter also rules out a passing loading state, which the final Missing alone
  // would not show.
  EXPECT_EQ(shared.hello_generation->load(), before);
}
