// The desktop program under an X display of the test's own (Xvfb) with its web view's DevTools
// endpoint open, and its status page reached through it: `invoke` calls the page's
// window.orvalune with plain Runtime.evaluate, as the page's own script calls it. The system's
// opener is a stand-in `xdg-open` on the program's PATH that only writes down each address.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devtools.hpp"
#include "record_keys.hpp"
#include "support/running_app.hpp"
#include "plugins/private_display.hpp"  // last: it brings Xlib's macros

namespace test_support {

// The Qt platform layer opens web addresses with xdg-open when it finds one on PATH.
class RecordingOpener {
public:
  RecordingOpener() {
    const auto script = folder_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log().string() + "'\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string path_variable() const {
    const char* path = std::getenv("PATH");
    return (folder_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  // The addresses handed over so far, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

private:
  std::filesystem::path log() const { return folder_.path() / "opened"; }
  TempFolder folder_;
};

struct BridgedApp {
  explicit BridgedApp(std::uint16_t engine_port = free_port())
      : devtools_port(free_port()),
        running({{"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(devtools_port)}, {"PATH", opener.path_variable()}},
                engine_port) {}

  // The status page answers through its bridge.
  testing::AssertionResult ready() {
    if (!screen.ready()) return testing::AssertionFailure() << "no Xvfb";
    if (!running.listening) return testing::AssertionFailure() << running.process->err();
    std::optional<std::string> target;
    if (!eventually([&] { return (target = devtools_target(devtools_port, "orvalune://app/")).has_value(); },
                    std::chrono::seconds(60)))
      return testing::AssertionFailure() << "no status page on the DevTools endpoint\n" << running.process->err();
    tools.emplace(devtools_port, *target);
    if (!tools->open()) return testing::AssertionFailure() << tools->error().message();
    if (!eventually([&] { return tools->text("window.orvalune.version()") == "0.7.8"; }, std::chrono::seconds(60)))
      return testing::AssertionFailure() << "the page's bridge does not answer\n" << running.process->err();
    return testing::AssertionSuccess();
  }

  // The command's answer as JSON text (the page's view of it), or "rejected: {text}".
  std::string invoke(const std::string& command, const std::string& arguments = "{}") {
    return tools->text("window.orvalune.invoke(" + nlohmann::json(command).dump() + ", " + arguments +
                       ").then((answer) => JSON.stringify(answer), (error) => `rejected: ${error}`)");
  }
  nlohmann::ordered_json record(const std::string& command, const std::string& arguments = "{}") {
    return nlohmann::ordered_json::parse(invoke(command, arguments), nullptr, false);
  }

  PrivateDisplay screen;  // first: DISPLAY names it for the program
  RecordingOpener opener;
  std::uint16_t devtools_port;
  RunningApp running;
  std::optional<DevTools> tools;
};

}  // namespace test_support
