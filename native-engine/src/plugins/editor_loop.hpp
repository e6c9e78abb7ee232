// editor_loop: the desktop program's event loop as plug-in editors borrow it. On Linux an editor
// does not run a loop of its own: it asks its host to watch file descriptors (its X connection) and
// to run timers, on the main thread (VST 3 through Linux::IRunLoop, CLAP through
// "clap.posix-fd-support" and "clap.timer-support"), to resize the window it sits in, and, as
// the embedding side of XEmbed, to tell its window that it is embedded. The desktop shell, which
// owns the windows and the display connection, installs one `EditorLoop` for the process; `LoopHandlers` is what one editor or one
// plug-in registered, cancelled as a whole when its owner goes.
//
// Threads: `set_editor_loop` once, at the shell's set-up. `LoopHandlers` may be called on any
// thread (plug-ins are asked to use the main one) and guards its list with a lock that is never
// held while a plug-in's handler runs; handlers run on the main thread, from the loop.
// Without an installed loop (the scan child, a host's own tests) registrations are kept and run
// only by `run_each_once`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace native_engine::plugins {

class EditorLoop {
public:
  using Id = std::uint64_t;
  // What a watched descriptor may have.
  enum Events : unsigned { readable = 1u << 0, writable = 1u << 1, failed = 1u << 2 };

  virtual ~EditorLoop() = default;
  // From now until `cancel(id)`, calls `ready` on the main thread with what happened whenever the
  // descriptor has one of `events`. May be called off the main thread; returns at once.
  virtual void watch(Id id, int fd, unsigned events, std::function<void(unsigned happened)> ready) = 0;
  // From now until `cancel(id)`, calls `tick` on the main thread every period.
  virtual void repeat(Id id, std::chrono::milliseconds period, std::function<void()> tick) = 0;
  // Ends a watch or a timer; a callback already due may still find its handler gone and do nothing.
  virtual void cancel(Id id) = 0;
  // Gives the shell's editor window (the handle passed to `embed_view`) that inner size in
  // physical pixels; false when the window is not one of the shell's.
  virtual bool resize(void* window, std::uint32_t width, std::uint32_t height) = 0;
  // Sends XEmbed's embedded notice to every window an editor made inside the shell's editor
  // window (the handle passed to `embed_view`); editors wait for it before they map and draw.
  // Returns once the display has taken the notices. Main thread.
  virtual void embedded(void* window) = 0;
};

// Tells the editor's window that it is embedded, through the installed loop; nothing without one.
void notify_embedded(void* window);

// Installs the loop for the life of the process; the first call wins, a later loop is destroyed.
void set_editor_loop(std::unique_ptr<EditorLoop> loop);
// The installed loop, or null. Never blocks.
EditorLoop* editor_loop() noexcept;

// One owner's registrations with the loop. Each has a key (whatever the owner finds it by: a
// handler's address, a descriptor) and a call that keeps what it needs alive until it is removed.
class LoopHandlers {
public:
  using Id = EditorLoop::Id;
  // Called with the events that happened: 0 for a timer.
  using Call = std::function<void(unsigned happened)>;

  LoopHandlers() = default;
  LoopHandlers(const LoopHandlers&) = delete;
  LoopHandlers& operator=(const LoopHandlers&) = delete;
  ~LoopHandlers();  // cancels everything left

  Id watch(std::uintptr_t key, int fd, unsigned events, Call call);
  Id repeat(std::uintptr_t key, std::chrono::milliseconds period, Call call);
  // Each removes and cancels; the answer says whether anything matched.
  bool remove(Id id);
  bool remove_key(std::uintptr_t key);
  bool remove_fd(int fd);
  bool watches_fd(int fd) const;
  // Cancels everything, and refuses nothing later: the owner decides whether to register again.
  void clear();
  std::size_t size() const;

  // Runs every timer once, and every watch whose descriptor is ready now (a handler called for a
  // descriptor with nothing to read could block the main thread in its read). Main thread.
  void run_each_once();

private:
  struct Entry {
    Id id = 0;
    std::uintptr_t key = 0;
    int fd = -1;  // -1 for a timer
    unsigned events = 0;
    std::shared_ptr<Call> call;
  };
  Id add(Entry entry, std::chrono::milliseconds period);
  template <class Match>
  bool remove_where(Match match);

  mutable std::mutex lock_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace native_engine::plugins
