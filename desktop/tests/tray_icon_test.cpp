// The real tray icon on an X display of the test's own (Xvfb) with an XEmbed tray (trayer): the
// tray's test host (the real QtTray, a served engine over a private JACK server, the animation
// and status-line threads) and the desktop program. What the icon shows is read back from the
// screen with XGetImage and compared with the stored art; the screenshots are kept as PNG files
// in the build's test-output/tray/.
#include "tray/tray_art.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/jack_server.hpp"
#include "support/running_app.hpp"
#include "support/scoped_env.hpp"
#include "support/served_engine.hpp"
#include "plugins/private_display.hpp"  // last: Xlib's macros

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::Page;
using test_support::PrivateDisplay;

constexpr auto patient = std::chrono::seconds(90);

std::filesystem::path output_folder() {
  const auto folder = std::filesystem::path(ORVALUNE_BINARY_DIR) / "test-output" / "tray";
  std::filesystem::create_directories(folder);
  return folder;
}

void keep(const QImage& image, const std::string& name) {
  EXPECT_TRUE(image.save(QString::fromStdString((output_folder() / name).string()), "PNG"))
      << name << " (" << image.width() << "x" << image.height() << ")";
}

// An X display of the test's own with trayer as its XEmbed tray, and a connection of the test's
// own to read the screen and to act as the user's mouse and keyboard.
class TrayScreen {
public:
  TrayScreen() {
    if (!screen_.ready()) return;
    display_ = XOpenDisplay(std::getenv("DISPLAY"));
    if (!display_) return;
    XSetErrorHandler(&ignore_error);
    // trayer gives each icon 22 pixels across, so the art is seen scaled down (Qt fits it in).
    if (auto started = test_support::spawn_program({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                    "request", "--heighttype", "pixel", "--height", "40",
                                                    "--SetDockType", "false"},
                                                   {}, {.in = "/dev/null", .out = "/dev/null", .err = "/dev/null"}))
      trayer_.emplace(std::move(*started));
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    tray_up_ = trayer_ && eventually([&] { return XGetSelectionOwner(display_, selection) != 0; }, patient);
  }
  ~TrayScreen() {
    if (display_) XCloseDisplay(display_);
    if (trayer_) test_support::end_program(*trayer_);
  }
  TrayScreen(const TrayScreen&) = delete;
  TrayScreen& operator=(const TrayScreen&) = delete;

  testing::AssertionResult ready() const {
    if (!display_) return testing::AssertionFailure() << "no Xvfb";
    if (!tray_up_) return testing::AssertionFailure() << "trayer took no tray";
    return testing::AssertionSuccess();
  }

  // What the screen shows in the rectangle (opaque RGB); a null image when it lies off the screen.
  QImage grab(const QRect& area) {
    XImage* shot = XGetImage(display_, DefaultRootWindow(display_), area.x(), area.y(), unsigned(area.width()),
                             unsigned(area.height()), AllPlanes, ZPixmap);
    if (!shot) return {};
    QImage out(area.size(), QImage::Format_RGB32);
    for (int y = 0; y < area.height(); ++y)
      for (int x = 0; x < area.width(); ++x) out.setPixel(x, y, 0xff000000u | (XGetPixel(shot, x, y) & 0xffffffu));
    XDestroyImage(shot);
    return out;
  }

  // The program's viewable windows that live inside another window (the tray embeds its icons).
  std::vector<Window> embedded_windows_of(const std::string& program) {
    XSync(display_, False);
    std::vector<Window> found;
    collect(DefaultRootWindow(display_), 0, program, found);
    return found;
  }

  // A click of the mouse button (Button1 left, Button3 right) in the window's middle, at the
  // server's time, as a user's mouse gives it (Qt reads two presses close in time as a double click).
  void click(Window window, unsigned button) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return;
    const Time now = server_time();
    for (const int type : {ButtonPress, ButtonRelease}) {
      XEvent event{};
      event.xbutton.type = type;
      event.xbutton.window = window;
      event.xbutton.root = DefaultRootWindow(display_);
      event.xbutton.x = attributes.width / 2;
      event.xbutton.y = attributes.height / 2;
      Window child = 0;
      XTranslateCoordinates(display_, window, event.xbutton.root, event.xbutton.x, event.xbutton.y,
                            &event.xbutton.x_root, &event.xbutton.y_root, &child);
      event.xbutton.button = button;
      event.xbutton.state = type == ButtonRelease ? (Button1Mask << (button - Button1)) : 0;
      event.xbutton.same_screen = True;
      event.xbutton.time = now;
      XSendEvent(display_, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    }
    XFlush(display_);
  }

  // A key (an X keysym) pressed and let go while the keyboard is on the window.
  void press(Window window, KeySym key) {
    for (const int type : {KeyPress, KeyRelease}) {
      XEvent event{};
      event.xkey.type = type;
      event.xkey.window = window;
      event.xkey.root = DefaultRootWindow(display_);
      event.xkey.keycode = XKeysymToKeycode(display_, key);
      event.xkey.same_screen = True;
      event.xkey.time = CurrentTime;
      XSendEvent(display_, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
    }
    XFlush(display_);
  }

  // The program's open popup (a menu): a viewable top-level window that no window manager placed.
  std::optional<Window> popup_of(const std::string& program) {
    XSync(display_, False);
    for (const Window window : children_of(DefaultRootWindow(display_))) {
      XWindowAttributes attributes{};
      if (is_of(window, program) && XGetWindowAttributes(display_, window, &attributes) &&
          attributes.map_state == IsViewable && attributes.override_redirect)
        return window;
    }
    return std::nullopt;
  }

  QRect whole() {
    return {0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))};
  }

  // Where the window is on the screen.
  QRect area_of(Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }

private:
  static int ignore_error(Display*, XErrorEvent*) { return 0; }

  // The server's clock: the time of a property change on a window of the test's own.
  Time server_time() {
    if (!clock_) {
      clock_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
      XSelectInput(display_, clock_, PropertyChangeMask);
    }
    const Atom stamp = XInternAtom(display_, "ORVALUNE_TEST_CLOCK", False);
    XChangeProperty(display_, clock_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event{};
    XWindowEvent(display_, clock_, PropertyChangeMask, &event);
    return event.xproperty.time;
  }

  std::vector<Window> children_of(Window window) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &up, &children, &count)) return {};
    const std::vector<Window> list(children, children + count);
    if (children) XFree(children);
    return list;
  }

  // Whether the window belongs to the program (by its WM_CLASS name).
  bool is_of(Window window, const std::string& program) {
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint)) return false;
    const bool ours = hint.res_name && program == hint.res_name;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return ours;
  }

  void collect(Window window, int depth, const std::string& program, std::vector<Window>& found) {
    for (const Window child : children_of(window)) {
      XWindowAttributes attributes{};
      if (depth > 0 && is_of(child, program) && XGetWindowAttributes(display_, child, &attributes) &&
          attributes.map_state == IsViewable)
        found.push_back(child);
      collect(child, depth + 1, program, found);
    }
  }

  PrivateDisplay screen_;
  Display* display_ = nullptr;
  Window clock_ = 0;
  std::optional<test_support::Child> trayer_;
  bool tray_up_ = false;
};

// The stored art as the tray draws it into an icon of `size` pixels: centred, scaled down only
// when the icon is smaller than the art (straight RGBA).
QImage art_at(const native_engine::tray::Image& art, QSize size) {
  QImage image(art.rgba.data(), int(art.width), int(art.height), int(art.width) * 4, QImage::Format_RGBA8888);
  QImage fitted = image.copy();
  if (size.width() < fitted.width() || size.height() < fitted.height())
    fitted = fitted.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage placed(size, QImage::Format_RGBA8888);
  placed.fill(Qt::transparent);
  const QPoint at((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2);
  for (int y = 0; y < fitted.height(); ++y)
    for (int x = 0; x < fitted.width(); ++x) placed.setPixelColor(at + QPoint(x, y), fitted.pixelColor(x, y));
  return placed;
}

int difference(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Whether the shot shows the art: where the art is opaque, the screen has its colour (within a
// tolerance for scaling); where it is transparent the tray's own background shows, which is not
// compared. Both the white mark and the dark square must be there.
testing::AssertionResult shows(const QImage& shot, const native_engine::tray::Image& art) {
  if (shot.isNull()) return testing::AssertionFailure() << "no picture";
  const QImage expected = art_at(art, shot.size());
  int compared = 0, matching = 0, white = 0, dark = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb want = expected.pixel(x, y);
      if (qAlpha(want) < 255) continue;
      ++compared;
      if (difference(want, shot.pixel(x, y)) > 48) continue;
      ++matching;
      if (qGray(want) > 200) ++white;
      if (qGray(want) < 40) ++dark;
    }
  if (white < 40 || dark < 100 || matching < compared * 95 / 100)
    return testing::AssertionFailure() << matching << " of " << compared << " opaque pixels match (" << white
                                       << " white, " << dark << " dark)";
  return testing::AssertionSuccess();
}

// Pixels of the note dot's green (#22c55e).
int green_pixels(const QImage& shot) {
  int count = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (difference(shot.pixel(x, y), qRgb(0x22, 0xc5, 0x5e)) <= 40) ++count;
  return count;
}

// Pixels that changed clearly between two shots, away from the dot's corner (the dot and its ring
// reach 5.75 art pixels around art pixel 26,6), so that what is left is the legs.
int changed_outside_the_dot(const QImage& rest, const QImage& shot) {
  if (rest.size() != shot.size()) return 0;
  const double scale = std::min(1.0, std::min(shot.width(), shot.height()) / 32.0);
  const double left = (shot.width() - 32 * scale) / 2, top = (shot.height() - 32 * scale) / 2;
  int count = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const double dx = (x + 0.5 - left) / scale - 26, dy = (y + 0.5 - top) / scale - 6;
      if (dx * dx + dy * dy < 7.5 * 7.5) continue;
      if (difference(rest.pixel(x, y), shot.pixel(x, y)) > 60) ++count;
    }
  return count;
}

bool same_picture(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return false;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (difference(a.pixel(x, y), b.pixel(x, y)) > 8) return false;
  return true;
}

// The tray's test host: commands go through a fifo that ORVALUNE_TRAY_HOST_COMMANDS names, answers
// come on its standard output.
class TrayHost {
public:
  explicit TrayHost(std::map<std::string, std::string> env) {
    const auto fifo = folder_.path() / "commands";
    ::mkfifo(fifo.c_str(), 0600);
    commands_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // read-write: the open never waits for the host
    env["ORVALUNE_TRAY_HOST_COMMANDS"] = fifo.string();
    process_.emplace(ORVALUNE_TRAY_HOST, env, folder_.path(), "host");
  }
  ~TrayHost() {
    process_.reset();
    if (commands_ >= 0) ::close(commands_);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The host printed "ready": its tray icon is shown and its engine is serving.
  bool ready() {
    return eventually([&] { return process_->out().contains("ready\n") || !process_->running(); }, patient) &&
           process_->running();
  }

  void say(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(commands_, line.data(), line.size()) != ssize_t(line.size())) ADD_FAILURE() << "the fifo took no command";
  }

  // The lines the host answers to `command`, up to and including the first that starts with `last`.
  std::vector<std::string> ask(const std::string& command, const std::string& last) {
    const auto from = process_->out().size();
    say(command);
    std::vector<std::string> lines;
    eventually(
        [&] {
          lines.clear();
          const std::string answers = process_->out().substr(from);
          // Whole lines only: the host may be writing the last one.
          for (std::size_t at = 0, end; (end = answers.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(answers.substr(at, end - at));
            if (lines.back().starts_with(last)) return true;
          }
          return !process_->running();
        },
        patient);
    return lines;
  }

  // The icon's rectangle on the screen; empty while the tray has not placed it.
  QRect geometry() {
    const auto lines = ask("geometry", "geometry ");
    if (lines.empty() || !lines.back().starts_with("geometry ")) return {};
    int x = 0, y = 0, width = 0, height = 0;
    std::istringstream(lines.back().substr(9)) >> x >> y >> width >> height;
    return {x, y, width, height};
  }

  test_support::ChildProcess& process() { return *process_; }

private:
  test_support::TempFolder folder_;
  int commands_ = -1;
  std::optional<test_support::ChildProcess> process_;
};

// The environment of a program with a tray on the test's display: Qt on xcb (the caller takes
// the session bus away, so that the icon goes to the XEmbed tray).
std::map<std::string, std::string> tray_environment(std::uint16_t port, const test_support::TempUserFolders& folders) {
  return test_support::app_environment(port, folders, {{"QT_QPA_PLATFORM", "xcb"}});
}

TEST(TrayIcon, ShowsTheLogoAndANotePlayedFromAPageMovesIt) {
  test_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  TrayScreen screen;
  ASSERT_TRUE(screen.ready());
  test_support::JackServer sound;  // the host's engine plays to it
  test_support::TempUserFolders folders;
  folders.write_preference("dev-origins", test_support::local_dev_origin + "\n");
  const auto port = test_support::free_port();
  TrayHost host(tray_environment(port, folders));
  ASSERT_TRUE(host.ready()) << host.process().out() << host.process().err();

  const auto art = native_engine::tray::TrayArt::load();
  ASSERT_TRUE(art);
  const auto full = art->plain(native_engine::tray::Dot::off);

  // The tray places the icon once it has embedded it: the screen shows the logo there. trayer
  // fits a docked icon to its slot (22x22 becomes 22x38) and the host learns of that only when
  // its event loop gets to the X event, so for a while its geometry names the new place with the
  // old size. The area is taken only once the host and the X server agree on it: every later
  // picture is grabbed there and compared with the one at rest, so a stale area would cut the
  // icon for the rest of the test.
  QRect area;
  QImage rest;
  ASSERT_TRUE(eventually(
      [&] {
        area = host.geometry();
        const auto windows = screen.embedded_windows_of("tray-test-host");
        if (area.isEmpty() || windows.size() != 1 || screen.area_of(windows[0]) != area) return false;
        rest = screen.grab(area);
        return bool(shows(rest, full));
      },
      patient))
      << shows(rest, full) << " at " << area.x() << "," << area.y() << " " << area.width() << "x" << area.height()
      << "\n" << host.process().err();
  keep(rest, "rest.png");
  EXPECT_EQ(green_pixels(rest), 0);

  // A page plays notes; while they keep coming the dot is lit, and their sound swings the legs.
  Page page(port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.read_type("hello"));
  bool dot = false, legs = false;
  EXPECT_TRUE(eventually(
      [&] {
        if (!page.send(R"({"type":"noteOn","pitch":60,"velocity":110})")) return true;
        std::this_thread::sleep_for(40ms);
        const QImage shot = screen.grab(area);
        if (!dot && green_pixels(shot) >= 4) {
          dot = true;
          keep(shot, "note-dot.png");
        }
        if (!legs && changed_outside_the_dot(rest, shot) >= 4) {
          legs = true;
          keep(shot, "legs.png");
        }
        return dot && legs;
      },
      patient))
      << "dot " << dot << ", legs " << legs << "\n" << host.process().err();
  EXPECT_TRUE(dot) << "the note dot never showed";
  EXPECT_TRUE(legs) << "the legs never moved";

  // The sound stops: the legs settle and the icon is the plain logo again.
  ASSERT_TRUE(page.send(R"({"type":"allNotesOff"})"));
  QImage after;
  EXPECT_TRUE(eventually([&] { return same_picture(after = screen.grab(area), rest); }, patient))
      << "the icon did not come back to rest";
  keep(after, "after.png");
  page.close();
}

TEST(TrayIcon, TheMenuShowsCtrlQOnQuitWhichEndsWithCodeZero) {
  test_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  TrayScreen screen;
  ASSERT_TRUE(screen.ready());
  test_support::TempUserFolders folders;
  TrayHost host(tray_environment(test_support::free_port(), folders));
  ASSERT_TRUE(host.ready()) << host.process().out() << host.process().err();

  const auto items = host.ask("menu", "menu end");
  const auto quit = std::find_if(items.begin(), items.end(), [](const std::string& line) {
    return line.starts_with("item quit|");
  });
  ASSERT_NE(quit, items.end());
  EXPECT_EQ(*quit, "item quit|Quit Orvalune Engine|Ctrl+Q|enabled|unchecked");
  host.say("trigger quit");
  EXPECT_EQ(host.process().wait_for_exit(), 0) << host.process().err();
}

// The desktop program on the display: a left click on its tray icon opens the menu as a right
// click does (the menu is kept as menu.png), and choosing its last item, "Quit Orvalune Engine", as the keyboard
// does (Up from no item, then Return), ends the program with exit code 0.
TEST(TrayIcon, EitherClickOpensTheProgramsTrayMenuAndQuitEndsItWithCodeZero) {
  SKIP_WITHOUT_APP();
  test_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  TrayScreen screen;
  ASSERT_TRUE(screen.ready());
  test_support::RunningApp running;
  ASSERT_TRUE(running.listening) << running.process->account();

  std::vector<Window> icons;
  ASSERT_TRUE(eventually([&] { return !(icons = screen.embedded_windows_of("orvalune-app")).empty(); }, patient))
      << "no tray icon\n" << running.process->account();
  ASSERT_EQ(icons.size(), 1u);
  std::optional<Window> menu;
  // A click is given again only after a long wait, so that it cannot close a menu that is still on
  // its way; the buttons take turns, since two quick presses of one button are a double click.
  const auto open_with = [&](unsigned button) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      screen.click(icons[0], button);
      if (eventually([&] { return (menu = screen.popup_of("orvalune-app")).has_value(); }, 15s)) return true;
    }
    return false;
  };
  for (const unsigned button : {Button1, Button3}) {
    ASSERT_TRUE(open_with(button)) << "button " << button << " opened no menu\n" << running.process->account();
    screen.press(*menu, XK_Escape);
    ASSERT_TRUE(eventually([&] { return !screen.popup_of("orvalune-app"); }, patient)) << "the menu stayed open";
  }

  ASSERT_TRUE(open_with(Button1));
  // What it shows is kept for a look; the status-line thread may widen it past the screen's edge.
  std::this_thread::sleep_for(300ms);
  keep(screen.grab(screen.area_of(*menu) & screen.whole()), "menu.png");

  screen.press(*menu, XK_Up);
  screen.press(*menu, XK_Return);
  EXPECT_EQ(running.process->wait_for_exit(), 0) << running.process->account();
}

}  // namespace
