// The CLAP editor embedded in a real X11 window, on a private Xvfb display the fixture starts.
#include "plugins/clap/instance.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "clap_support.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

using test_support::InstalledClapFixture;
using test_support::sine_id;
using Size = native_engine::plugins::PluginControl::Size;

namespace {

// An Xvfb server of this test's own, on a display it picks itself, with one top-level window.
class PrivateDisplay {
public:
  PrivateDisplay() {
    const auto number_file = folder_.path() / "display";
    pid_ = test_support::spawn_program({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                                       {}, {.in = "/dev/null", .out = number_file.string(), .err = "/dev/null"});
    if (pid_ <= 0) return;
    // Xvfb writes the display number once it accepts clients; a missing server ends the wait.
    std::string number;
    while (number.empty() || number.back() != '\n') {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(number_file);
      std::getline(in, number);
      if (!in.eof()) number += '\n';
    }
    number.pop_back();
    name_ = ":" + number;
    env_.emplace("DISPLAY", name_);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) return;
    parent_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 800, 600, 0, 0, 0);
    XMapWindow(display_, parent_);
    XSync(display_, False);
  }
  ~PrivateDisplay() {
    if (display_) XCloseDisplay(display_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ready() const { return display_ != nullptr; }
  void* parent() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent_)); }
  Window parent_id() const { return parent_; }

  // The child windows of the parent, as the server knows them now.
  std::vector<Window> children() const {
    XSync(display_, False);
    Window root = 0, up = 0, *list = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (XQueryTree(display_, parent_, &root, &up, &list, &count)) {
      found.assign(list, list + count);
      if (list) XFree(list);
    }
    return found;
  }

private:
  test_support::TempFolder folder_;
  pid_t pid_ = -1;
  std::string name_;
  std::optional<test_support::ScopedEnv> env_;
  Display* display_ = nullptr;
  Window parent_ = 0;
};

class ClapEditor : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(display_.ready()) << "Xvfb did not start"; }
  PrivateDisplay display_;
  InstalledClapFixture fixture_;
};

}  // namespace

TEST_F(ClapEditor, EmbedsAChildWindowOfAtLeast200By100) {
  struct Case {
    int reported_width, reported_height;  // -1: the plug-in writes no size
    std::uint32_t width, height;
  };
  const Case cases[] = {{640, 480, 640, 480}, {150, 80, 200, 100}, {-1, -1, 200, 100}, {150, 300, 200, 300}};
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported_width);
    fixture_.record().gui_width = c.reported_width;
    fixture_.record().gui_height = c.reported_height;
    const auto size = control->embed_view(display_.parent());
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
    EXPECT_STREQ(fixture_.record().gui_api, "x11");
    EXPECT_EQ(fixture_.record().gui_parent, display_.parent_id());
    EXPECT_EQ(display_.children(), std::vector<Window>{fixture_.record().gui_window});
    control->release_view();
    EXPECT_TRUE(display_.children().empty());
  }
}

TEST_F(ClapEditor, ASecondEmbedDestroysTheFirstEditor) {
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  ASSERT_TRUE(control->embed_view(display_.parent()));
  ASSERT_TRUE(control->embed_view(display_.parent()));
  const auto& r = fixture_.record();
  EXPECT_EQ(r.gui_creates, 2);
  EXPECT_EQ(r.gui_destroys, 1);
  EXPECT_EQ(display_.children(), std::vector<Window>{r.gui_window});

  control->release_view();
  control->release_view();  // nothing open: nothing happens
  EXPECT_EQ(r.gui_destroys, 2);
}

TEST_F(ClapEditor, TheTeardownDestroysAnOpenEditor) {
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->control()->embed_view(display_.parent()));
  plugin.reset();
  EXPECT_EQ(fixture_.record().gui_destroys, 1);
  EXPECT_EQ(fixture_.record().destroyed, 1);
  EXPECT_TRUE(display_.children().empty());
}

TEST_F(ClapEditor, APluginWithoutAnEditorShowsNone) {
  fixture_.record().no_gui = 1;
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->control()->embed_view(display_.parent()), std::nullopt);
  plugin->control()->release_view();
  EXPECT_EQ(fixture_.record().gui_creates, 0);
  EXPECT_EQ(fixture_.record().gui_destroys, 0);
}
