/*
 * Checks how stored page files become answers to the window's requests. One function puts the
 * content policy into a page's HTML, another looks up a file by its full address and adds the
 * policy and the bridge scripts to pages, and a third decides whether an address belongs to the
 * app. The expected policy and script tags are shared constants compared byte for byte, so a
 * change to the served markup must be made here too.
 */
#include "ui_pages.hpp"

#include <gtest/gtest.h>

#include <QString>

#include <string>

namespace {

const std::string bridge_scripts = R"(<script src="qwebchannel.js"></script><script src="bridge.js"></script>)";
// The two raw literals join into one string with no line break between them, as the served tag has
// none.
const std::string meta =
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; style-src 'self' 'unsafe-inline'; )"
    R"(script-src 'self'; img-src 'self' data: https:">)";

TEST(UiPages, ThePolicyComesFirstInTheHead) {
  struct Case {
    std::string page, served;
  };
  // The cases are a plain head, a head with attributes, and a page with no head, where the policy
  // goes at the very front. It has to precede the scripts because a policy in a meta tag doesn't
  // govern content that comes before it.
  const Case cases[] = {
      {"<html><head><script src=a.js></script></head></html>",
       "<html><head>" + meta + "<script src=a.js></script></head></html>"},
      {"<!doctype html><head lang=\"en\"><title>x</title>", "<!doctype html><head lang=\"en\">" + meta + "<title>x</title>"},
      {"<script>alert(1)</script>", meta + "<script>alert(1)</script>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orvalune_app::with_content_policy(QByteArray::fromStdString(c.page)).toStdString(), c.served) << c.page;
}

TEST(UiPages, StoredFilesAreServedOnlyUnderTheAppsOwnAddressAndPagesCarryThePolicy) {
  const auto page = orvalune_app::served_file(QUrl("orvalune://app/index.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->type.toStdString(), "text/html; charset=utf-8");
  const auto body = page->body.toStdString();
  const auto head = body.find("<head>");
  // Stops on a missing head: npos + 6 would wrap round to 5 and the check below would compare
  // unrelated text.
  ASSERT_NE(head, std::string::npos);
  // The 6 skips the characters of "<head>", so the policy must start right after the tag and the
  // bridge scripts right after the policy.
  EXPECT_EQ(body.substr(head + 6, meta.size() + bridge_scripts.size()), meta + bridge_scripts)
      << "the policy first, then the bridge, ahead of the page's own scripts";
  const auto script = orvalune_app::served_file(QUrl("orvalune://app/status.js"));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->type.toStdString(), "text/javascript; charset=utf-8");
  // Only HTML is rewritten; a tag inserted into a script would break its syntax.
  EXPECT_FALSE(script->body.contains("Content-Security-Policy"));

  // Qt's client of the web channel, from Qt's own resources.
  const auto channel = orvalune_app::served_file(QUrl("orvalune://app/qwebchannel.js"));
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->type.toStdString(), "text/javascript; charset=utf-8");
  EXPECT_TRUE(channel->body.contains("QWebChannel"));

  // Under another host both a stored file and Qt's script are refused, and so is the right host
  // under another scheme. The bare root gives nothing either: no index page stands in for it.
  for (const char* url : {"orvalune://app/missing.html", "orvalune://other/qwebchannel.js", "orvalune://app/", "orvalune://other/index.html",
                          "https://app/index.html", "orvalune://app/../index.html"})
    EXPECT_FALSE(orvalune_app::served_file(QUrl(url))) << url;
}

TEST(UiPages, OnlyTheAppsOwnAddressesCountAsItsPages) {
  // Scheme and host decide, not whether a file exists: the bare root counts here although
  // served_file gives nothing for it.
  for (const char* url : {"orvalune://app/index.html", "orvalune://app/", "orvalune://app"})
    EXPECT_TRUE(orvalune_app::is_app_address(QUrl(url))) << url;
  // The last address has a host that merely begins with "app", so comparing prefixes would wrongly
  // accept it.
  for (const char* url : {"orvalune://other/index.html", "https://app/index.html", "http://127.0.0.1:47800/",
                          "about:blank", "data:text/html,x", "file:///index.html", "orvalune://app.evil.test/"})
    EXPECT_FALSE(orvalune_app::is_app_address(QUrl(url))) << url;
}

}  // namespace
