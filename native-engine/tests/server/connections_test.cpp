/*
 * Checks how connected pages are described and tracked. Two tables feed raw origins and user
 * agents to the label functions, and the other tests drive a shared registry through the handles
 * that open returns. What a handle is told through heard or attach shows up on the registry's side
 * in list and send, and a page stays listed only while its handle lives. Scopes therefore matter
 * here: closing an inner brace is what ends a page or its outbox.
 */
#include "server/connections.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "server/server.hpp"

namespace connections = native_engine::connections;
namespace protocol = native_engine::protocol;

TEST(Connections, SiteLabels) {
  struct Case {
    const char* origin;
    const char* label;
  } cases[] = {
      {"orvalune://windows", "Orvalune Windows"}, {"orvalune://ios", "Orvalune iOS"},
      {"orvalune://macos", "Orvalune macOS"},     {"orvalune://tablet", "Orvalune tablet"},
      {"orvalune://", "Orvalune "},               {"https://www.orvalune.com/", "orvalune.com"},
      {"https://www.www.x.com//", "www.x.com"},   {"http://localhost:5173", "localhost:5173"},
      {"no-scheme-here", "no-scheme-here"},       {"a://b://c", "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(connections::site_label(c.origin), c.label) << c.origin;
}

// Agents name several browsers and systems at once, so precedence decides: the Edge row also holds
// Chrome and Safari, and the Android row also holds Linux.
TEST(Connections, BrowserLabels) {
  struct Case {
    const char* agent;
    const char* label;
  } cases[] = {
      {"Orvalune-Desktop/1.0", "The app on this computer"},
      {"Orvalune-", "The app on this computer"},
      {"", "A browser"},
      {"X11; Linux x86_64", "A browser on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537", "Chrome on Windows"},
      {"Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537 Edg/120", "Edge on Windows"},
      {"Mozilla/5.0 (Linux; Android 14) Chrome/120 Safari/537", "Chrome on Android"},
      {"Mozilla/5.0 (iPhone; like Mac OS X) Safari/604", "Safari on macOS"},
      {"Mozilla/5.0 (iPad) Safari/604", "Safari on iPadOS"},
      {"Mozilla/5.0 (Macintosh) Firefox/121", "Firefox on macOS"},
      {"Opera OPR/100 (Windows)", "Opera on Windows"},
      {"Brave Chrome/1", "Brave"},
  };
  for (const auto& c : cases) EXPECT_EQ(connections::browser_label(c.agent), c.label) << c.agent;
}

TEST(Connections, RegistersListsAndForgetsPages) {
  auto registry = std::make_shared<connections::Connections>();
  {
    auto first = registry->open("http://localhost:5173", "");
    auto second = registry->open("https://www.orvalune.com", "Firefox/1");
    EXPECT_EQ(first.id(), 1u);
    EXPECT_EQ(second.id(), 2u);
    auto pages = registry->list();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].site, "localhost:5173");
    EXPECT_EQ(pages[0].browser, "A browser");
    EXPECT_EQ(pages[0].connected_seconds, 0u);
    EXPECT_EQ(pages[0].idle_seconds, 0u);
    EXPECT_FALSE(pages[0].plays_project);
    EXPECT_EQ(pages[0].jobs, 0u);
    // The calls add up: the first sets plays_project, and the false in the next two does not clear
    // it, while their second argument raises jobs from 0 to 2.
    first.heard(true, false);
    first.heard(false, true);
    first.heard(false, true);
    pages = registry->list();
    EXPECT_TRUE(pages[0].plays_project);
    EXPECT_EQ(pages[0].jobs, 2u);
    native_engine::wire::Writer out;
    connections::write(out, pages[1]);
    // Compared as text, so key names and their order count too.
    EXPECT_EQ(out.text(), R"({"id":2,"site":"orvalune.com","browser":"Firefox","connectedSeconds":0,)"
                          R"("idleSeconds":0,"playsProject":false,"jobs":0})");
  }
  EXPECT_TRUE(registry->list().empty());
  EXPECT_EQ(registry->open("x", "").id(), 3u);  // ids are never reused
}

TEST(Connections, SendReachesOnlyAnAttachedLivePage) {
  auto registry = std::make_shared<connections::Connections>();
  const protocol::ServerMessage taken{protocol::ServerMessage::ProjectTaken{}};
  auto page = registry->open("x", "");
  EXPECT_FALSE(registry->send(page.id(), taken));  // no outbox yet
  auto [sender, receiver] = native_engine::make_channel<std::string>();
  page.attach(std::move(sender));
  // True means the message was queued; nothing has read it yet.
  EXPECT_TRUE(registry->send(page.id(), taken));
  EXPECT_EQ(receiver.try_receive(), std::optional<std::string>(R"({"type":"projectTaken"})"));
  EXPECT_FALSE(registry->send(99, taken));
  {
    // Only the receiver dies here. The page is still registered with its sender, so the refusal
    // below comes from the closed channel and not from an unknown id, as with 99.
    auto gone = std::move(receiver);  // the page's task ended: its outbox is closed
  }
  EXPECT_FALSE(registry->send(page.id(), taken));
}

TEST(Connections, DroppingTheHandleClosesTheOutbox) {
  auto registry = std::make_shared<connections::Connections>();
  // Made outside the block so that the receiver outlives the page, which takes the only sender
  // with it.
  auto [sender, receiver] = native_engine::make_channel<std::string>();
  {
    auto page = registry->open("x", "");
    page.attach(std::move(sender));
  }
  EXPECT_TRUE(receiver.closed());
}
