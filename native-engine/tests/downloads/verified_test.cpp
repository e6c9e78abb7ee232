/*
 * Drives downloads from a scripted site to a verified file on disk. Parts are written one after
 * another to a temporary file next to the destination, and the result takes the destination's
 * place once its SHA-256 matches. The tests judge a fetch by its outcome text, by the contents of
 * those two files and by the requests the site saw. Sites and folders are made afresh in each test
 * or case, so nothing carries over between them.
 */
#include "downloads/verified.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "downloads/download_agent.hpp"
#include "support/scoped_env.hpp"
#include "support/test_site.hpp"

namespace downloads = native_engine::downloads;
using test_support::SiteAnswer;
using test_support::TestSite;

namespace {

// sha256("hello world")
const std::string hello_world_digest = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

// A missing file gives nullopt and an empty one "", so a test can tell "no temporary file" from "a
// temporary file with nothing in it".
std::optional<std::string> content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turning the result into text lets a failed comparison print the error itself.
std::string outcome_of(const std::expected<void, std::string>& done) { return done ? "ok" : done.error(); }

}  // namespace

TEST(Sha256Of, GivesLowerCaseHexAndMatchesWithoutRegardToCase) {
  test_support::TempFolder folder;
  EXPECT_EQ(downloads::sha256_of(folder.write("a", "hello world")), hello_world_digest);
  EXPECT_EQ(downloads::sha256_of(folder.write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(downloads::sha256_of(folder.path() / "none").error(), "No such file or directory");
  // Length counts too: "abc" is a prefix of "abcd" and still no match, while two empty digests are
  // equal.
  struct Case {
    std::string a, b;
    bool match;
  } cases[] = {
      {"abc", "ABC", true}, {"abc", "abd", false}, {"abc", "abcd", false}, {"", "", true}, {"aB0", "Ab0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(downloads::digests_match(c.a, c.b), c.match) << c.a << " " << c.b;
}

TEST(TemporaryPathFor, ReplacesTheExtensionWithPart) {
  // Just the last extension goes, so lib.so.1 keeps its ".so"; a name without an extension gets
  // ".part" appended.
  const std::pair<std::string, std::string> cases[] = {
      {"/m/x.onnx", "/m/x.part"}, {"/m/ffmpeg-6", "/m/ffmpeg-6.part"}, {"/m/lib.so.1", "/m/lib.so.part"}};
  for (const auto& [destination, temporary] : cases)
    EXPECT_EQ(downloads::temporary_path_for(destination), temporary) << destination;
}

TEST(FetchVerified, AFileAlreadyInPlaceIsKeptWithoutARequest) {
  TestSite site;
  // These bytes have another digest, so a fetch that did go out could not pass for the kept file.
  site.script("/x.onnx", {{200, "other bytes"}});
  test_support::TempFolder folder;
  const auto destination = folder.write("m/x.onnx", "hello world");
  const auto upper = [] {
    auto digest = hello_world_digest;
    // The cast matters because toupper is undefined for negative char values other than EOF.
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
  }();
  for (const auto& digest : {hello_world_digest, upper}) {
    // With the empty list, "ok" shows that the file on disk is checked before the list of URLs:
    // the same empty list is an error when the destination holds other bytes.
    for (const auto& urls : {std::vector<std::string>{}, std::vector<std::string>{site.url("/x.onnx")}}) {
      EXPECT_EQ(outcome_of(downloads::fetch_verified_parts(urls, digest, destination, "model", {})), "ok");
    }
  }
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(content_of(destination), "hello world");
}

TEST(FetchVerified, JoinsThePartsAndReportsProgressOnlyForKnownLengths) {
  // Two parts each count for half, whatever their size: the end of the first is 1/2 = 0.5 and of
  // the second 2/2 = 1.0. A part of unknown length reports nothing but still takes its half, so an
  // unsized first part leaves just the 1.0.
  struct Case {
    std::string name;
    TestSite::Scheme scheme;
    std::vector<SiteAnswer> parts;
    std::vector<float> expected;  // the progress reports, in order
  } cases[] = {
      {"sized", TestSite::Scheme::http, {{200, "hello "}, {200, "world"}}, {0.5f, 1.0f}},
      {"sized over https", TestSite::Scheme::https, {{200, "hello "}, {200, "world"}}, {0.5f, 1.0f}},
      {"unsized", TestSite::Scheme::http, {SiteAnswer::unsized(200, "hello "), SiteAnswer::unsized(200, "world")}, {}},
      {"one sized part", TestSite::Scheme::http, {SiteAnswer::unsized(200, "hello "), {200, "world"}}, {1.0f}},
  };
  for (const auto& c : cases) {
    TestSite site(c.scheme);
    const downloads::Trust trust{site.certificate_pem()};  // the site's own certificate
    site.script("/a", {c.parts[0]});
    site.script("/b", {c.parts[1]});
    test_support::TempFolder folder;
    const auto destination = folder.path() / "models" / "x.onnx";  // the folder is made
    std::vector<float> reports;
    const auto done = downloads::fetch_verified_parts({site.url("/a"), site.url("/b")}, hello_world_digest,
                                                      destination, "model", [&](float f) { reports.push_back(f); },
                                                      trust);
    ASSERT_EQ(outcome_of(done), "ok") << c.name;
    EXPECT_EQ(content_of(destination), "hello world") << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "models" / "x.part")) << c.name;
    // Each piece reports; the last of each part's reports is its end.
    std::vector<float> ends;
    // Reports from within a part are dropped here, as their number depends on how the bytes
    // arrive. Comparing floats with == is sound because 0.5 and 1.0 are exact in binary.
    for (float f : reports)
      if (f == 0.5f || f == 1.0f) ends.push_back(f);
    EXPECT_EQ(ends, c.expected) << c.name;
    // Progress may stand still but not go back, also across the border between two parts.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << c.name;
    for (const auto& request : site.requests()) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.header("User-Agent"), std::nullopt) << "no user agent";
    }
  }
}

TEST(FetchVerified, FailuresSayWhatWentWrongAndLeaveWhatThePartSays) {
  // What stays in the temporary file depends on how the fetch failed. A refused second part leaves
  // the first, "hello ", without the body of the 404. A broken transfer also keeps the bytes that
  // came: 2 of the 5 in "world" give "hello wo". A wrong checksum removes the file.
  struct Case {
    std::string name;
    std::string destination;
    std::vector<std::string> paths;
    std::vector<SiteAnswer> answers;  // of "/b"
    std::string outcome;
    std::optional<std::string> temporary;  // what is left of the temporary file
  } cases[] = {
      {"nothing to download", "x.onnx", {}, {}, "the model has nothing to download", std::nullopt},
      {"a part refused", "x.onnx", {"/a", "/b"}, {{404, "not here"}},
       "model could not be downloaded: The requested URL returned error: 404", "hello "},
      {"no extension", "ffmpeg-6", {"/a", "/b"}, {{404}},
       "model could not be downloaded: The requested URL returned error: 404", "hello "},
      {"wrong bytes", "x.onnx", {"/a", "/b"}, {{200, "there"}}, "the downloaded model does not match its checksum",
       std::nullopt},
      {"broken off", "x.onnx", {"/a", "/b"}, {SiteAnswer::cut(200, "world", 2)},
       "the model download broke off: transfer closed with 3 bytes remaining to read", "hello wo"},
  };
  for (const auto& c : cases) {
    TestSite site;
    site.script("/a", {{200, "hello "}});
    if (!c.answers.empty()) site.script("/b", c.answers);
    test_support::TempFolder folder;
    // A stale destination with other bytes: only a verified download replaces it.
    const auto destination = folder.write(c.destination, "stale");
    std::vector<std::string> urls;
    for (const auto& path : c.paths) urls.push_back(site.url(path));
    EXPECT_EQ(outcome_of(downloads::fetch_verified_parts(urls, hello_world_digest, destination, "model", {})),
              c.outcome)
        << c.name;
    // Holds for all the failures above: the old file stays until there is a verified one to
    // replace it.
    EXPECT_EQ(content_of(destination), "stale") << c.name;
    EXPECT_EQ(content_of(downloads::temporary_path_for(destination)), c.temporary) << c.name;
  }
}

TEST(FetchVerified, AnUntrustedCertificateIsRefused) {
  TestSite site(TestSite::Scheme::https);
  site.script("/x", {{200, "hello world"}});
  test_support::TempFolder folder;
  // No trust argument is given, unlike in the https case above, so nothing vouches for the site's
  // own certificate.
  const auto done = downloads::fetch_verified(site.url("/x"), hello_world_digest, folder.path() / "x", "encoder", {});
  ASSERT_FALSE(done);
  // Just the start and one word are compared, since the rest of the message is the TLS library's
  // wording.
  EXPECT_TRUE(done.error().starts_with("encoder could not be downloaded: ")) << done.error();
  EXPECT_NE(done.error().find("certificate"), std::string::npos) << done.error();
}

TEST(FetchVerified, TwoFetchesOfOneDestinationDownloadItOnce) {
  TestSite site;
  // Slow enough that the second fetch begins while the first one downloads.
  site.script("/x.onnx", {SiteAnswer::late(std::chrono::milliseconds(300), 200, "hello world")});
  test_support::TempFolder folder;
  const auto destination = folder.path() / "x.onnx";
  std::string first, second;
  // Either thread may come first. The later one has to wait for the other and then find the
  // finished file.
  std::thread other([&] {
    first = outcome_of(downloads::fetch_verified(site.url("/x.onnx"), hello_world_digest, destination, "model", {}));
  });
  second = outcome_of(downloads::fetch_verified(site.url("/x.onnx"), hello_world_digest, destination, "model", {}));
  // The join comes before `first` is read; without it the read would race with the thread's write.
  other.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "ok");
  // The count is the real check: two separate downloads would also have ended in "ok" twice.
  EXPECT_EQ(site.requests_to("/x.onnx").size(), 1u);
  EXPECT_EQ(content_of(destination), "hello world");
}
