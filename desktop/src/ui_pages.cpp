#include "ui_pages.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <string>
#include <system_error>

#include "app_config.hpp"
#include "base/paths.hpp"

namespace orvalune_app {
namespace {

namespace fs = std::filesystem;

constexpr const char* scheme_name = "orvalune";
constexpr const char* host_name = "app";

QByteArray content_type_of(const fs::path& file) {
  const auto extension = file.extension().string();
  if (extension == ".html" || extension == ".htm") return "text/html";
  if (extension == ".js" || extension == ".mjs") return "text/javascript";
  if (extension == ".css") return "text/css";
  if (extension == ".json") return "application/json";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  if (extension == ".ico") return "image/x-icon";
  if (extension == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

}  // namespace

QByteArray with_content_policy(QByteArray html) {
  const QByteArray meta = QByteArray("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                          QByteArray(config::content_security_policy.data(),
                                     static_cast<qsizetype>(config::content_security_policy.size())) +
                          "\">";
  const qsizetype head = html.indexOf("<head");
  const qsizetype head_end = head < 0 ? -1 : html.indexOf('>', head);
  if (head_end < 0) return meta + html;
  return html.insert(head_end + 1, meta);
}

std::optional<fs::path> ui_file(const fs::path& root, const QUrl& url) {
  if (url.scheme() != scheme_name || url.host() != host_name) return std::nullopt;
  const fs::path relative = fs::path(url.path().toStdString()).relative_path();
  if (relative.empty()) return std::nullopt;
  std::error_code error;
  const auto base = fs::canonical(root, error);
  if (error) return std::nullopt;
  const auto file = fs::canonical(base / relative, error);
  if (error) return std::nullopt;
  const auto inside = file.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return file;
}

namespace {

class UiPages final : public QWebEngineUrlSchemeHandler {
public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const auto root = ui_folder();
    const auto file = root ? ui_file(*root, job->requestUrl()) : std::nullopt;
    if (!file) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    const auto bytes = native_engine::paths::read_whole(*file);
    if (!bytes) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    QByteArray body(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    const auto type = content_type_of(*file);
    if (type == "text/html") body = with_content_policy(std::move(body));
    auto* buffer = new QBuffer(job);
    buffer->setData(body);
    job->reply(type, buffer);
  }
};

}  // namespace

void register_ui_scheme() {
  QWebEngineUrlScheme scheme(scheme_name);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void serve_ui_pages(QWebEngineProfile& profile) {
  profile.installUrlSchemeHandler(scheme_name, new UiPages(&profile));
}

QUrl ui_page_url(const char* page) {
  return QUrl(QString("%1://%2/%3").arg(scheme_name, host_name, page));
}

std::optional<std::filesystem::path> ui_folder() {
  auto program = native_engine::paths::program_folder();
  if (!program) return std::nullopt;
  return *program / config::ui_folder;
}

}  // namespace orvalune_app
