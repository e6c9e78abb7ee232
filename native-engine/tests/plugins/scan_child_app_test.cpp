// The desktop program as the scan child.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/child_process.hpp"
#include "plugins/bundle_scanner.hpp"
#include "plugins/formats/formats.hpp"
#include "plugins/isolated/scan.hpp"
#include "plugins/isolated/scan_child.hpp"
#include "plugins/plugin_home.hpp"
#include "support/running_app.hpp"
#include "support/scoped_env.hpp"

namespace native_engine::plugins::isolated {
namespace {

struct Printed {
  std::string out, err;
  std::optional<int> code;
};

Printed run_app(std::vector<std::string> args) {
  auto child = child_process::Child::start({.program = test_support::app_program(),
                                            .args = std::move(args),
                                            .out = child_process::Stream::pipe,
                                            .err = child_process::Stream::pipe});
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Printed printed;
  printed.out = out->read_all().value_or("?");
  printed.err = err->read_all().value_or("?");
  printed.code = child->wait().value_or(child_process::Exit{}).code;
  return printed;
}

// The engine's port is held by the test, so a program that went on to start the engine would say
// so; the scan child answers before anything else starts.
TEST(ScanChildApp, TheProgramAnswersForABundleAndStartsNothingElse) {
  SKIP_WITHOUT_APP();
  test_support::TempUserFolders folders;
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor held(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  test_support::ScopedEnv port("ORVALUNE_ENGINE_PORT", std::to_string(held.local_endpoint().port()));
  const auto bundle = (folders.data() / "Nothing.bundle").string();
  // What the host says of a bundle it cannot load goes to standard error, which a scanning parent
  // connects to nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"vst3", "[plugins] " + bundle + " holds no library\n"},
      {"clap", "[plugins] Could not load " + bundle + ": "},
      {"au", ""},
  };
  for (const auto& [format, said] : cases) {
    const auto printed = run_app({"--scan-bundle", format, bundle});
    EXPECT_EQ(printed.out, "[]\n") << format;
    EXPECT_EQ(printed.err.substr(0, said.size()), said) << format;
    EXPECT_EQ(printed.err.empty(), said.empty()) << format;
    EXPECT_EQ(printed.code, 0) << format;
  }
  // With two arguments it is the desktop program, which finds the engine's port taken and runs on
  // without an engine (its own session, without a display).
  test_support::ScopedEnv session("XDG_RUNTIME_DIR", folders.runtime().string());
  test_support::ScopedEnv no_display("QT_QPA_PLATFORM", "offscreen");
  auto program = child_process::Child::start(
      {.program = test_support::app_program(), .args = {"--scan-bundle", "clap"}, .err = child_process::Stream::pipe});
  ASSERT_TRUE(program) << program.error();
  auto err = program->take_stderr();
  std::string said;
  for (std::optional<std::string> line; !said.contains("Another Orvalune engine already runs") && (line = err->read_line());)
    said += *line + "\n";
  EXPECT_NE(said.find("Another Orvalune engine already runs"), std::string::npos) << said;
  EXPECT_EQ(program->try_wait().value_or(std::nullopt), std::nullopt) << "the program ended";
  (void)program->kill();
  (void)program->wait();
  EXPECT_FALSE(std::filesystem::exists(folders.data() / "orvalune-native-engine")) << "the child never writes the cache";
}

TEST(ScanChildApp, AScanInAChildOfTheProgramAnswers) {
  SKIP_WITHOUT_APP();
  test_support::TempFolder folder;
  test_support::ScopedEnv scanner("ORVALUNE_ENGINE_SCANNER", test_support::app_program());
  auto found = scan_in_child("clap", folder.write("Example.clap", "not a library"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
}

// The engine's own way of scanning: every bundle the discoveries find goes to a child of the
// desktop program, which loads the real test plug-ins; this process loads none of them.
class ScanThroughChildren : public testing::Test {
protected:
  void SetUp() override {
    if (!test_support::app_program()) GTEST_SKIP() << "ORVALUNE_APP is not set";
    scanner_.emplace("ORVALUNE_ENGINE_SCANNER", test_support::app_program());
    set_bundle_scanner(&isolated::scan);
  }
  void TearDown() override { set_bundle_scanner(nullptr); }

  test_support::PluginHome home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  test_support::ScopedEnv clap_path_{"CLAP_PATH", std::nullopt};
  test_support::ScopedEnv in_process_{"ORVALUNE_ENGINE_SCAN_IN_PROCESS", std::nullopt};
  test_support::ScopedEnv cache_{"ORVALUNE_ENGINE_SCAN_CACHE", (home_.path() / "plugin-scan.json").string()};
  std::optional<test_support::ScopedEnv> scanner_;
};

TEST_F(ScanThroughChildren, BothFormatsAreListedAndAPluginThatCrashesTheChildIsLeftOut) {
  home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  const auto crashing = home_.install_clap("crashing/entry-crashes.clap", "crashing.clap");

  testing::internal::CaptureStderr();
  const auto found = plugins::scan();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, (std::vector<PluginInfo>{
                       {"clap:org.orvalune.fixture.sine", "Fixture Sine", "Orvalune Tests", "instrument", "clap"},
                       {"clap:org.orvalune.fixture.gain", "Fixture Gain", "Orvalune Tests", "effect", "clap"},
                       {"clap:org.orvalune.fixture.odd", "Odd \xEF\xBF\xBD Name", "", "effect", "clap"},
                       {test_support::kSynthId, "Fixture Synth", "Orvalune Fixtures", "instrument", "vst3"},
                       {test_support::kGainId, "Fixture Gain", "Orvalune Fixtures", "effect", "vst3"},
                   }));
  EXPECT_NE(err.find("[plugins] " + crashing.string() +
                     ": it crashed the scanner (exit code: none) \u2014 left out until it changes\n"),
            std::string::npos)
      << err;

  // Unchanged bundles come from the cache; the crashing one is skipped with its old text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(plugins::scan(), found);
  const std::string again = testing::internal::GetCapturedStderr();
  EXPECT_NE(again.find("[plugins] skipped " + crashing.string() +
                       " (it failed before: it crashed the scanner (exit code: none))\n"),
            std::string::npos)
      << again;
}

// The scan child ends without running the clean-up of the libraries it loaded, so a plug-in that
// crashes as it is unloaded is still listed.
TEST_F(ScanThroughChildren, APluginThatCrashesWhenUnloadedIsListed) {
  home_.install_clap("crashing/unload-crashes.clap", "unload.clap");
  testing::internal::CaptureStderr();
  const auto found = plugins::scan();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, (std::vector<PluginInfo>{
                       {"clap:org.orvalune.fixture.sine", "Fixture Sine", "Orvalune Tests", "instrument", "clap"},
                       {"clap:org.orvalune.fixture.gain", "Fixture Gain", "Orvalune Tests", "effect", "clap"},
                       {"clap:org.orvalune.fixture.odd", "Odd \xEF\xBF\xBD Name", "", "effect", "clap"},
                   }))
      << err;
  EXPECT_EQ(err.find("crashed the scanner"), std::string::npos) << err;
}

// What can lie in plug-in folders besides plug-ins: FIFOs, a link to a device that never ends, a
// folder named like a bundle, a huge file, libraries that are no plug-in, in both formats' folders
// and in CLAP_PATH. Each costs the scan a look at its type or a short child at most; none hangs.
TEST_F(ScanThroughChildren, TrapsInThePluginFoldersAreLeftOutWithoutHoldingTheScan) {
  test_support::TempFolder listed;
  test_support::ScopedEnv clap_path("CLAP_PATH", listed.path().string());
  home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  const auto vst3_library = std::filesystem::path(ORVALUNE_VST3_FIXTURES) / "OrvaluneFixture.vst3" / "Contents" /
                            "x86_64-linux" / "OrvaluneFixture.so";
  const auto clap_library = std::filesystem::path(ORVALUNE_CLAP_FIXTURES) / "installed" / "orvalune-fixture.clap";
  for (const auto& [folder, extension] : {std::pair{home_.clap_folder(), std::string(".clap")},
                                          std::pair{home_.vst3_folder(), std::string(".vst3")},
                                          std::pair{listed.path(), std::string(".clap")}}) {
    ASSERT_EQ(::mkfifo((folder / ("pipe" + extension)).c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder / ("zero" + extension));
    std::filesystem::create_directories(folder / ("Folder" + extension));
    const auto huge = folder / ("huge" + extension);
    std::ofstream{huge};
    std::filesystem::resize_file(huge, std::uintmax_t{1} << 34);  // sparse
    // A library of the other format, which this one does not speak.
    std::filesystem::copy_file(extension == ".clap" ? vst3_library : clap_library, folder / ("other" + extension));
  }

  const auto started = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  const auto found = plugins::scan();
  const std::string err = testing::internal::GetCapturedStderr();
  // Generous, against a child's 30 s limit: a trap that held a scan child would cost all of it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << err;
  EXPECT_EQ(found.size(), 5u) << err;
  EXPECT_EQ(err.find("did not answer"), std::string::npos) << err;
}

TEST_F(ScanThroughChildren, APluginRemovedAfterTheScanIsNotInstalledAnyMore) {
  const auto bundle = home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
  const auto library = home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  ASSERT_EQ(plugins::scan().size(), 5u);
  std::filesystem::remove_all(bundle);
  std::filesystem::remove(library);
  const std::pair<std::string, std::string> cases[] = {
      {"clap:org.orvalune.fixture.sine", "The plugin org.orvalune.fixture.sine is not installed on this computer"},
      {test_support::kSynthId, "The plugin " + test_support::kSynthId + " is not installed on this computer"},
  };
  for (const auto& [id, text] : cases) {
    auto loaded = plugins::load(id, 48000, std::nullopt);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error(), text);
  }
}

}  // namespace
}  // namespace native_engine::plugins::isolated
