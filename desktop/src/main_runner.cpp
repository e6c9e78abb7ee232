#include "main_runner.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "plugins/main_thread.hpp"

namespace orvalune_app {
namespace {

using native_engine::plugins::Job;

const QEvent::Type job_event_type = static_cast<QEvent::Type>(QEvent::registerEventType());

void report_unreachable(std::string_view why) {
  native_engine::log::failure("app", std::string("could not reach the main thread: ") + std::string(why));
}

// One posted job. Deleted by Qt after it ran, or unrun when the loop ends with it still queued;
// a job that never ran says so once.
class JobEvent final : public QEvent {
public:
  explicit JobEvent(Job job) : QEvent(job_event_type), job_(std::move(job)) {}
  ~JobEvent() override {
    if (job_) report_unreachable("the event loop has ended");
  }
  void run() {
    auto job = std::exchange(job_, nullptr);
    native_engine::threads::guarded_entry("app", "a main-thread job", job);
  }

private:
  Job job_;
};

// Lives on the UI thread and runs the jobs posted to it.
class Carrier final : public QObject {
public:
  bool event(QEvent* event) override {
    if (event->type() != job_event_type) return QObject::event(event);
    static_cast<JobEvent*>(event)->run();
    return true;
  }
};

// What the runner and the UI thread share: the carrier while the loop takes jobs.
struct Link {
  std::thread::id ui_thread;
  std::mutex lock;              // guards carrier; held only while one job is posted
  Carrier* carrier = nullptr;   // null once the loop has ended
};

void run_over(Link& link, Job job) {
  if (std::this_thread::get_id() == link.ui_thread) {
    native_engine::threads::guarded_entry("app", "a main-thread job", job);
    return;
  }
  auto event = std::make_unique<JobEvent>(std::move(job));
  {
    std::lock_guard guard(link.lock);
    if (link.carrier) {
      QCoreApplication::postEvent(link.carrier, event.release());
      return;
    }
  }
  // The loop has ended: the event goes here, unrun, and says so.
}

class QtMainRunner final : public native_engine::plugins::MainRunner {
public:
  explicit QtMainRunner(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  void run(Job job) override { run_over(*link_, std::move(job)); }

private:
  std::shared_ptr<Link> link_;
};

// The link of the installed runner; set once on the UI thread before any engine thread exists.
std::shared_ptr<Link>& installed_link() {
  static std::shared_ptr<Link> link;
  return link;
}

// Closes the link: later jobs are refused, queued ones destroyed unrun.
void close_link(const std::shared_ptr<Link>& link) {
  Carrier* carrier = nullptr;
  {
    std::lock_guard guard(link->lock);
    carrier = std::exchange(link->carrier, nullptr);
  }
  if (carrier) QCoreApplication::removePostedEvents(carrier, job_event_type);
}

}  // namespace

void install_main_runner(QCoreApplication& app) {
  if (native_engine::plugins::has_main_runner()) return;
  auto link = std::make_shared<Link>();
  link->ui_thread = std::this_thread::get_id();
  auto* carrier = new Carrier;
  carrier->setParent(&app);
  link->carrier = carrier;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, carrier, [link] { close_link(link); });
  QObject::connect(carrier, &QObject::destroyed, [link] { close_link(link); });
  installed_link() = link;
  native_engine::plugins::set_main_runner(std::make_unique<QtMainRunner>(link));
}

void run_on_ui_thread(Job job) {
  if (const auto& link = installed_link()) {
    run_over(*link, std::move(job));
    return;
  }
  JobEvent unrun(std::move(job));
}

}  // namespace orvalune_app
