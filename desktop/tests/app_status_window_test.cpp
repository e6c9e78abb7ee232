// The status window of the desktop program as it shows itself under Xvfb, in the light and the
// dark scheme: its main texts read from the page's DOM, and a screenshot of each taken over the
// web view's DevTools endpoint, looked at and kept under the build's test-output/status_window/.
// Qt's headers first: the display's Xlib defines macros they would trip on.
#include <QColor>
#include <QImage>

#include "bridged_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace {

using test_support::BridgedApp;
using test_support::eventually;

constexpr auto patient = std::chrono::seconds(60);

// What the Overview shows of an engine that runs without a project, a job or an open input.
const std::vector<std::string> main_texts = {
    "Orvalune Engine 0.7.8", "Running", "Overview", "Audio", "MIDI", "Connected", "Working on",
    "Nothing right now. Exports and renders you run on this computer show here.", "Mic in", "Test mic",
    "Closed · System default", "Pick the input under Audio. It opens while you record, or with Test mic.",
    "Sound out", "Silent", "Open Orvalune"};

std::filesystem::path output_folder() {
  auto folder = std::filesystem::path(ORVALUNE_BINARY_DIR) / "test-output" / "status_window";
  std::filesystem::create_directories(folder);
  return folder;
}

// The program shown by a second launch, as a user brings up its window.
bool show_window(BridgedApp& app) {
  test_support::ChildProcess second(test_support::app_program(),
                                    test_support::app_environment(app.running.port, app.running.folders),
                                    app.running.folders.data().parent_path(), "second");
  return second.wait_for_exit() == 0;
}

struct Scheme {
  const char* name;
  const char* background_css;
  QColor background;
};

TEST(AppStatusWindow, TheWindowInTheLightAndTheDarkSchemeShowsItsMainTexts) {
  SKIP_WITHOUT_APP();
  BridgedApp app;
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(show_window(app));
  auto& tools = *app.tools;
  ASSERT_TRUE(eventually([&] { return tools.text("document.visibilityState") == "visible"; }, patient));
  ASSERT_TRUE(eventually([&] { return tools.text("document.getElementById('state-text').textContent") == "Running"; },
                         patient));
  EXPECT_EQ(tools.text("document.title"), "Orvalune Engine 0.7.8");

  for (const Scheme& scheme : {Scheme{"light", "rgb(255, 255, 255)", QColor(0xff, 0xff, 0xff)},
                               Scheme{"dark", "rgb(10, 10, 10)", QColor(0x0a, 0x0a, 0x0a)}}) {
    SCOPED_TRACE(scheme.name);
    tools.call("Emulation.setEmulatedMedia",
               {{"features", nlohmann::json::array({{{"name", "prefers-color-scheme"}, {"value", scheme.name}}})}});
    ASSERT_TRUE(eventually(
        [&] { return tools.text("getComputedStyle(document.body).backgroundColor") == scheme.background_css; }, patient));

    // The texts as the page renders them (innerText leaves out what is hidden: the Plugins tab
    // of an engine without a project, the other panels).
    const auto shown = tools.text("document.body.innerText");
    for (const auto& text : main_texts) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
    EXPECT_EQ(shown.find("Plugins"), std::string::npos) << shown;

    const auto shot = tools.call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(shot.contains("data")) << shot.dump();
    const auto png = native_engine::base64::decode(shot["data"].get<std::string>());
    ASSERT_TRUE(png);
    const auto file = output_folder() / (std::string("status-") + scheme.name + ".png");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

    QImage image;
    ASSERT_TRUE(image.loadFromData(png->data(), static_cast<int>(png->size()), "PNG")) << file;
    EXPECT_EQ(image.size(), QSize(480, 640)) << file;
    // The left margin beside the cards is the page's background.
    EXPECT_EQ(image.pixelColor(4, 300), scheme.background) << file;
  }
  app.running.process->end();
}

}  // namespace
