#include "ui_pages.hpp"

#include <gtest/gtest.h>

#include <QString>

#include <string>

namespace {

const std::string meta =
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; style-src 'self' 'unsafe-inline'; )"
    R"(script-src 'self'; img-src 'self' data: https:">)";

TEST(UiPages, ThePolicyComesFirstInTheHead) {
  struct Case {
    std::string page, served;
  };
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
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(body.substr(head + 6, meta.size()), meta);
  const auto script = orvalune_app::served_file(QUrl("orvalune://app/status.js"));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->type.toStdString(), "text/javascript; charset=utf-8");
  EXPECT_FALSE(script->body.contains("Content-Security-Policy"));

  for (const char* url : {"orvalune://app/missing.html", "orvalune://app/", "orvalune://other/index.html",
                          "https://app/index.html", "orvalune://app/../index.html"})
    EXPECT_FALSE(orvalune_app::served_file(QUrl(url))) << url;
}

}  // namespace
