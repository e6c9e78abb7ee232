#include "ui_pages.hpp"

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"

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

TEST(UiPages, OnlyFilesInsideTheFolderAreServed) {
  test_support::TempFolder outside;
  outside.write("secret.txt", "no");
  test_support::TempFolder ui;
  ui.write("index.html", "<html>");
  ui.write("js/app.js", "1");
  std::filesystem::create_symlink(outside.path() / "secret.txt", ui.path() / "link.txt");
  const auto root = ui.path();
  const auto canonical = std::filesystem::canonical(root);

  struct Case {
    const char* url;
    std::optional<std::filesystem::path> file;
  };
  const Case cases[] = {
      {"orvalune://app/index.html", canonical / "index.html"},
      {"orvalune://app/js/app.js", canonical / "js" / "app.js"},
      {"orvalune://app/js/../index.html", canonical / "index.html"},
      {"orvalune://app/missing.html", std::nullopt},
      {"orvalune://app/", std::nullopt},
      {"orvalune://app/link.txt", std::nullopt},
      {"orvalune://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(orvalune_app::ui_file(root, QUrl(c.url)), c.file) << c.url;
  // An escape by "..", which the address itself would resolve away, given as the raw path.
  QUrl raw;
  raw.setScheme("orvalune");
  raw.setHost("app");
  raw.setPath("/../" + QString::fromStdString(outside.path().filename().string()) + "/secret.txt", QUrl::StrictMode);
  EXPECT_EQ(orvalune_app::ui_file(root, raw), std::nullopt);
}

}  // namespace
