/*
 * Feeds a scripted site's answers to the manifest reader and checks what is parsed and the exact
 * wording of what is refused. A helper starts a site, scripts /ml.json and returns either the
 * manifest or the error text, so the cases share no server state. The refusals run from a failed
 * request through broken JSON and wrong fields to names that could lead out of their folder.
 */
#include "downloads/manifest.hpp"

#include <gtest/gtest.h>

#include "downloads/ml_manifest.hpp"
#include "support/test_site.hpp"

namespace downloads = native_engine::downloads;
namespace separate = native_engine::separate;
using test_support::SiteAnswer;
using test_support::TestSite;

namespace {

const std::string label = "the list of separation models";

// The site is gone once this returns, so the result is handed back by value and has to own what it
// read.
std::expected<separate::MlManifest, std::string> served(const std::vector<SiteAnswer>& answers) {
  TestSite site;
  site.script("/ml.json", answers);
  return downloads::read_manifest<separate::MlManifest>(site.url("/ml.json"), label);
}

std::string manifest_with(const std::string& version, const std::string& file) {
  return R"({"version":)" + version + R"(,"runtime":{"linux-x64":{"url":"https://dl/ort","sha256":"ab","file":)" +
         file + R"(}},"models":{}})";
}

}  // namespace

TEST(ReadManifest, ReadsTheSeparationManifest) {
  // `extra` is an unknown field with nested values, which has to be skipped whole. The two
  // runtimes differ in url and digest, so the checks below show which one was picked: they expect
  // linux-x64.
  const auto manifest = served({{200, R"({
    "version": "2024.1", "extra": [1, {"x": 2}],
    "runtime": {"windows-x64": {"url": "https://dl/ort.dll", "sha256": "AA"},
                "linux-x64": {"url": "https://dl/libort.so", "sha256": "bb", "file": "libonnxruntime.so"}},
    "models": {"htdemucs": {"url": null, "parts": ["https://dl/h.1", "https://dl/h.2"], "sha256": "cc"},
               "both": {"url": "https://dl/b", "parts": ["https://dl/b.2"], "sha256": "dd", "file": null}}
  })"}});
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "2024.1");
  const auto* runtime = manifest->runtime_here();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->urls(), std::vector<std::string>{"https://dl/libort.so"});
  EXPECT_EQ(runtime->file, "libonnxruntime.so");
  const auto& split = manifest->models.at("htdemucs");
  EXPECT_EQ(split.url, std::nullopt) << "null counts as absent";
  EXPECT_EQ(split.urls(), (std::vector<std::string>{"https://dl/h.1", "https://dl/h.2"}));
  // With both given, `url` comes first and the parts follow it.
  EXPECT_EQ(manifest->models.at("both").urls(), (std::vector<std::string>{"https://dl/b", "https://dl/b.2"}));
  EXPECT_EQ(manifest->models.at("both").file, std::nullopt);
}

TEST(ReadManifest, SaysWhyAManifestCannotBeUsed) {
  // A refused request "could not be read"; an answer that arrives but fails is "unreadable". The
  // cut case sends 5 bytes of a 40-byte body, hence the 35 remaining.
  struct Case {
    std::vector<SiteAnswer> answers;
    std::string error;
  } cases[] = {
      {{{404}}, label + " could not be read: The requested URL returned error: 404"},
      {{{200, "<html>"}}, label + " is unreadable: expected value at line 1 column 1"},
      {{{200, R"({"version":"1","runtime":{}})"}}, label + " is unreadable: missing field `models`"},
      {{{200, R"({"version":"1","runtime":{},"models":{"m":{"url":"u"}}})"}},
       label + " is unreadable: missing field `sha256`"},
      {{{200, R"({"version":"1","version":"2","runtime":{},"models":{}})"}},
       label + " is unreadable: duplicate field `version`"},
      {{{200, R"({"version":"1","runtime":{},"models":[]})"}},
       label + " is unreadable: invalid type: sequence, expected a map"},
      {{SiteAnswer::cut(200, R"({"version":"1","runtime":{},"models":{}})", 5)},
       label + " is unreadable: transfer closed with 35 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    const auto manifest = served(c.answers);
    // Stops the test on an unexpected success, since error() may not be called on an expected that
    // holds a value.
    ASSERT_FALSE(manifest) << c.error;
    EXPECT_EQ(manifest.error(), c.error);
  }
}

// The version names the folder the set is kept in and "file" the library that is loaded: neither
// may be anything but one plain name.
TEST(ReadManifest, RefusesNamesThatAreNotOnePathComponent) {
  const std::string refused[] = {R"("")", R"(".")", R"("..")", R"("a/b")", R"("/etc")", R"("a\\b")", R"("a\u0000b")"};
  for (const auto& name : refused) {
    const auto by_version = served({{200, manifest_with(name, R"("ort.so")")}});
    ASSERT_FALSE(by_version) << name;
    EXPECT_EQ(by_version.error(), label + " is unreadable: `version` must be a plain file name, not " + name);
    const auto by_file = served({{200, manifest_with(R"("1")", name)}});
    ASSERT_FALSE(by_file) << name;
    EXPECT_EQ(by_file.error(), label + " is unreadable: `file` must be a plain file name, not " + name);
  }
  // Dots are refused just when they are the whole name, "." or "..": leading or trailing ones
  // within a longer name pass.
  for (const auto& name : {R"("1.2")", R"("..a")", R"("a..")", R"(".hidden")"}) {
    EXPECT_TRUE(served({{200, manifest_with(name, name)}})) << name;
  }
}
