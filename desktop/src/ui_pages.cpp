#include "ui_pages.hpp"

#include <QBuffer>
#include <QString>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include "app_config.hpp"
#include "ui_files.hpp"

namespace orvalune_app {
namespace {

constexpr const char* scheme_name = "orvalune";
constexpr const char* host_name = "app";

class UiPages final : public QWebEngineUrlSchemeHandler {
public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto file = served_file(job->requestUrl());
    if (!file) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(file->body);
    job->reply(file->type, buffer);
  }
};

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

std::optional<ServedFile> served_file(const QUrl& url) {
  if (url.scheme() != scheme_name || url.host() != host_name) return std::nullopt;
  auto file = desktop::ui_file(url.path().toStdString());
  if (!file) return std::nullopt;
  ServedFile served{QByteArray(file->type.data(), static_cast<qsizetype>(file->type.size())),
                    QByteArray::fromStdString(file->body)};
  if (served.type.startsWith("text/html")) served.body = with_content_policy(std::move(served.body));
  return served;
}

void register_ui_scheme() {
  QWebEngineUrlScheme scheme(scheme_name);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void serve_ui_pages(QWebEngineProfile& profile) {
  profile.installUrlSchemeHandler(scheme_name, new UiPages(&profile));
}

QUrl ui_page_url(const char* page) { return QUrl(QString("%1://%2/%3").arg(scheme_name, host_name, page)); }

}  // namespace orvalune_app
