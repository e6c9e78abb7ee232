#include "tray/qt_tray.hpp"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>
#include <QTextDocument>

namespace native_engine::tray {
namespace {

QIcon icon_of(const Image& image) {
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4 || image.width == 0) return {};
  // The QImage only borrows the bytes; the pixmap copies them.
  const QImage borrowed(image.rgba.data(), int(image.width), int(image.height), int(image.width) * 4,
                        QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(borrowed));
}

QString qt_text(const std::string& text) { return QString::fromStdString(text); }

// Menu texts are shown as they are: a device or site name with "&" must not lose it to a
// keyboard mnemonic.
QString menu_text(const std::string& text) { return qt_text(text).replace("&", "&&"); }

// Tooltips hold job titles that pages choose; one that looks like markup is shown as its letters.
QString tooltip_text(const std::string& text) {
  const QString plain = qt_text(text);
  if (!Qt::mightBeRichText(plain)) return plain;
  return "<p style='white-space:pre'>" + plain.toHtmlEscaped() + "</p>";
}

// "CmdOrCtrl+Q" in the portable form: Ctrl on this platform.
QKeySequence shortcut_of(const std::string& accelerator) {
  QString portable = qt_text(accelerator);
  portable.replace("CmdOrCtrl", "Ctrl").replace("CommandOrControl", "Ctrl");
  return QKeySequence(portable, QKeySequence::PortableText);
}

QAction* action_of(QMenu* menu, const std::string& id) {
  return menu->findChild<QAction*>(qt_text(id), Qt::FindDirectChildrenOnly);
}

}  // namespace

std::shared_ptr<QtTray> QtTray::create(const std::vector<MenuItem>& items, const Image& icon,
                                       const std::string& tooltip, std::function<void(std::string)> on_choose) {
  std::shared_ptr<QtTray> tray(new QtTray());
  tray->context_ = new QObject();
  tray->menu_ = new QMenu();
  QObject::connect(tray->context_, &QObject::destroyed, tray->menu_, &QObject::deleteLater);
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::separator) {
      tray->menu_->addSeparator();
      continue;
    }
    auto* action = new QAction(menu_text(item.text), tray->menu_);
    action->setObjectName(qt_text(item.id));
    action->setEnabled(item.enabled);
    if (item.kind == MenuItem::Kind::check) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    if (!item.accelerator.empty()) {
      action->setShortcut(shortcut_of(item.accelerator));
      action->setShortcutVisibleInContextMenu(true);
    }
    // A check item flips its own mark when picked; the handler sets the real state afterwards.
    QObject::connect(action, &QAction::triggered, tray->context_, [on_choose, id = item.id] { on_choose(id); });
    tray->menu_->addAction(action);
  }
  tray->icon_ = new QSystemTrayIcon(icon_of(icon), tray->context_);
  tray->icon_->setObjectName("orvalune");
  tray->icon_->setToolTip(tooltip_text(tooltip));
  tray->icon_->setContextMenu(tray->menu_);
  QObject::connect(tray->icon_, &QSystemTrayIcon::activated, tray->context_,
                   [menu = tray->menu_](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
                   });
  tray->icon_->show();
  tray->alive_.store(true, std::memory_order_release);
  return tray;
}

QtTray::~QtTray() {
  alive_.store(false, std::memory_order_release);
  delete context_;  // takes the icon with it; the menu follows through deleteLater
}

void QtTray::on_ui_thread(std::function<void()> change) {
  // Queued on the context object: a call that arrives after the tray is gone is dropped by Qt.
  QMetaObject::invokeMethod(context_, std::move(change), Qt::QueuedConnection);
}

void QtTray::set_icon(const Image& image) {
  on_ui_thread([icon = icon_, image] { icon->setIcon(icon_of(image)); });
}

void QtTray::set_tooltip(const std::string& text) {
  on_ui_thread([icon = icon_, text] { icon->setToolTip(tooltip_text(text)); });
}

void QtTray::set_text(const std::string& id, const std::string& text) {
  on_ui_thread([menu = menu_, id, text] {
    if (auto* action = action_of(menu, id)) action->setText(menu_text(text));
  });
}

void QtTray::set_checked(const std::string& id, bool checked) {
  on_ui_thread([menu = menu_, id, checked] {
    if (auto* action = action_of(menu, id)) action->setChecked(checked);
  });
}

}  // namespace native_engine::tray
