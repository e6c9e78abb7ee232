/*
 * Checks how the engine's settings are read and which origins its rules let in, without starting
 * an engine. The config tests set variables and preference files and then look at what from_env
 * and configured_origins make of them. The origin tests call the matching functions directly with
 * tables of accepted and refused text, where the refused rows mark the limits of each rule.
 */
#include "engine.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace engine = native_engine::engine;
using test_support::ScopedEnv;
using test_support::TempUserFolders;

// The whole text must be a number that fits 16 bits, with an optional plus in front. Everything
// else gives 47800, so a mistyped variable still leaves a usable port. Zero is kept and not
// replaced by the default.
TEST(EngineConfig, PortFromTheEnvironment) {
  TempUserFolders folders;
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {{std::nullopt, 47800}, {"", 47800},     {" 5000", 47800}, {"5000 ", 47800}, {"-1", 47800},
               {"+", 47800},          {"65536", 47800}, {"+5000", 5000}, {"005000", 5000}, {"0", 0},
               {"65535", 65535}};
  for (const auto& c : cases) {
    // Made anew in each round, so one case's value is gone before the next is set.
    ScopedEnv env("ORVALUNE_ENGINE_PORT", c.value);
    EXPECT_EQ(engine::EngineConfig::from_env().port, c.port) << c.value.value_or("(unset)");
  }
}

// A usable variable wins over the saved file, and the file wins over the built-in 256. With 512
// saved, "many" therefore gives 512, and so does 4294967296, which is one more than 32 bits hold.
TEST(EngineConfig, FramesFromTheEnvironmentOverTheSavedValue) {
  TempUserFolders folders;
  {
    ScopedEnv env("ORVALUNE_ENGINE_FRAMES", std::nullopt);
    EXPECT_EQ(engine::EngineConfig::from_env().frames, 256u);
  }
  folders.write_preference("buffer-frames", "512");
  struct Case {
    std::optional<std::string> value;
    std::uint32_t frames;
  } cases[] = {{std::nullopt, 512}, {"many", 512}, {"0", 0}, {"+64", 64}, {"4294967295", 4294967295u},
               {"4294967296", 512}, {"100000", 100000}};
  for (const auto& c : cases) {
    ScopedEnv env("ORVALUNE_ENGINE_FRAMES", c.value);
    EXPECT_EQ(engine::EngineConfig::from_env().frames, c.frames) << c.value.value_or("(unset)");
  }
}

// Items are separated by commas, trimmed of Unicode blanks as well as ASCII ones, and dropped when
// nothing is left of them.
TEST(EngineConfig, OriginsAreSplitTrimmedAndKeptInOrder) {
  TempUserFolders folders;
  {
    ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", " https://a.example ,, \u00a0https://*.b.example\t,");
    EXPECT_EQ(engine::EngineConfig::from_env().origins,
              (std::vector<std::string>{"https://a.example", "https://*.b.example"}));
  }
  {
    ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", std::nullopt);
    const auto origins = engine::EngineConfig::from_env().origins;
    ASSERT_EQ(origins.size(), 15u);
    // Each built-in entry is an https wildcard, so a plain http page is let in only if the
    // variable or the dev-origins file adds it.
    for (const auto& pattern : origins) EXPECT_TRUE(pattern.starts_with("https://*.")) << pattern;
    EXPECT_EQ(engine::configured_origins(), engine::default_origins());
  }
}

TEST(EngineConfig, DevOriginsAddToTheEnvironmentOrTheBuiltInList) {
  TempUserFolders folders;
  folders.write_preference("dev-origins", "http://localhost:5173   # the dev server\r\nnot a url\n");
  {
    ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", "");
    // configured_origins returns the joined text before any splitting, so the leading comma is
    // still visible; from_env removes the empty item it makes.
    EXPECT_EQ(engine::configured_origins(), ",http://localhost:5173");
    const auto config = engine::EngineConfig::from_env();
    EXPECT_EQ(config.origins, std::vector<std::string>{"http://localhost:5173"});
    EXPECT_TRUE(engine::origin_allowed(config.origins, "orvalune://status"));
  }
  {
    ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", std::nullopt);
    EXPECT_EQ(engine::configured_origins(), engine::default_origins() + ",http://localhost:5173");
  }
  // One invalid byte makes the file count for nothing, and the variable's text stays as it was.
  folders.write_preference("dev-origins", "http://localhost:5173\xFF\n");
  ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", "x");
  EXPECT_EQ(engine::configured_origins(), "x") << "a file that is not UTF-8 adds nothing";
}

// Only what a browser would send as an origin is taken, with the addition of wildcard labels: no
// path, no user name, no upper case. "localhost:5173" fails because it lacks a scheme, and the
// bracketed IPv6 address is refused as well.
TEST(Origins, LocalDevOriginLines) {
  struct Case {
    const char* line;
    bool accepted;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://*.studio.test", true},
      {"http://*.*.app.local", true},
      {"https://127.0.0.1", true},
      {"http://localhost:5173/", false},
      {"http://user@localhost", false},
      {"ftp://localhost", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"http://localhost:51a3", false},
      {"http://[::1]:5173", false},
      {"http://example.com", false},
      {"localhost:5173", false},
      {"http://.test", false},
  };
  for (const auto& c : cases) {
    const auto accepted = engine::local_dev_origins(c.line);
    EXPECT_EQ(accepted.size() == 1, c.accepted) << c.line;
  }
  EXPECT_EQ(engine::local_dev_origins("  http://a.test  # comment\r\n\n#only a comment\nhttps://*.b.localhost:8443\n"),
            (std::vector<std::string>{"http://a.test", "https://*.b.localhost:8443"}));
}

// The ending must be preceded by a label and must close the host name, so ".test" and "a.test.com"
// both fail. An empty port passes, a port with letters does not.
TEST(Origins, LocalHosts) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {{"localhost", true},  {"127.0.0.1", true}, {"localhost:", true},  {"localhost:80", true},
               {".local", false},    {".test", false},    {".localhost", false}, {"a.local", true},
               {"a.test", true},     {"a.localhost", true}, {"a.test:x", false}, {"Localhost", false},
               {"127.0.0.2", false}, {"a.test.com", false}};
  for (const auto& c : cases) EXPECT_EQ(engine::is_local_host(c.host), c.local) << c.host;
}

TEST(Origins, LocalDevUrls) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {{"http://localhost:5173/jobs/1", true}, {"https://a.test?x", true}, {"http://a.local#f", true},
               {"http://user@localhost/", false},      {"ws://localhost", false},  {"http:///path", false},
               {"localhost/x", false},                 {"HTTPS://localhost", false}, {"https://example.com/", false}};
  for (const auto& c : cases) EXPECT_EQ(engine::is_local_dev_url(c.url), c.local) << c.url;
}

TEST(Origins, PolicyMatchesWildcardsExactlyAndTheAppOrigin) {
  const std::vector<std::string> patterns{"https://*.orvalune.com", "http://localhost:5173", "http://*.x.test"};
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://orvalune.com", true},        {"https://studio.orvalune.com", true},
      {"https://a.b.orvalune.com", true},    {"https://evilorvalune.com", false},
      {"https://.orvalune.com", false},      {"https://orvalune.com:443", false},
      {"http://studio.orvalune.com", false}, {"https://STUDIO.ORVALUNE.COM", false},
      {"http://localhost:5173", true},       {"http://localhost:5174", false},
      {"http://*.x.test", true},             {"http://a.x.test", false},
      {"orvalune://status-1", true},         {"orvalune://", false},
      {"orvalune://a/b", false},             {"orvalune://a_b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::origin_allowed(patterns, c.origin), c.allowed) << c.origin;
  EXPECT_TRUE(engine::origin_allowed({}, "orvalune://app"));
  EXPECT_FALSE(engine::origin_allowed({}, "https://orvalune.com"));
}
