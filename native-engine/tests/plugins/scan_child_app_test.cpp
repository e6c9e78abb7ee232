// The release program as the scan child.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/child_process.hpp"
#include "plugins/isolated/scan_child.hpp"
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
// so and end with code 1; the scan child answers before anything else starts.
TEST(ScanChildApp, TheProgramAnswersForABundleAndStartsNothingElse) {
  SKIP_WITHOUT_APP();
  test_support::TempUserFolders folders;
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor held(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  test_support::ScopedEnv port("ORVALUNE_ENGINE_PORT", std::to_string(held.local_endpoint().port()));
  for (std::string format : {"vst3", "clap", "au"}) {
    const auto printed = run_app({"--scan-bundle", format, (folders.data() / "Nothing.bundle").string()});
    EXPECT_EQ(printed.out, "[]\n") << format;
    EXPECT_EQ(printed.err, "") << format;
    EXPECT_EQ(printed.code, 0) << format;
  }
  const auto engine = run_app({"--scan-bundle", "clap"});
  EXPECT_EQ(engine.code, 1) << "with two arguments it is the engine, which finds its port taken";
  EXPECT_NE(engine.err.find("Another Orvalune engine already runs"), std::string::npos) << engine.err;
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

}  // namespace
}  // namespace native_engine::plugins::isolated
