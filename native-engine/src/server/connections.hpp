// connections: the registry of open pages. Each page gets an id (1, 2, 3, ... never reused), a label
// for its site and its browser, when it connected and last spoke, whether it sent a project and how
// many jobs; and the registry holds each page's outbox, so that one page can be sent a message
// that another page's action caused (`send`). The page's connection task is the only writer; the
// desktop shell lists the pages.
//
// Threads: any. `entries_` and `outboxes_` each have a lock, never held together or with another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "protocol/protocol.hpp"
#include "wire/writer.hpp"

namespace native_engine::connections {

struct ConnectionInfo {
  std::uint64_t id = 0;
  std::string site;
  std::string browser;
  std::uint64_t connected_seconds = 0;
  std::uint64_t idle_seconds = 0;
  bool plays_project = false;
  std::uint32_t jobs = 0;
};

// {"id","site","browser","connectedSeconds","idleSeconds","playsProject","jobs"}.
void write(wire::Writer& out, const ConnectionInfo& info);

class ConnectionHandle;

class Connections : public std::enable_shared_from_this<Connections> {
public:
  // Registers a page; never fails (a broken lock only leaves it unlisted).
  ConnectionHandle open(std::string_view origin, std::string_view user_agent);
  // Queues the message's text in that page's outbox; false when it went nowhere.
  bool send(std::uint64_t page, const protocol::ServerMessage& message);
  // The registered pages, by id; empty when the lock is marked broken.
  std::vector<ConnectionInfo> list();
  // Whether the page is registered now; false when the lock is marked broken.
  bool connected(std::uint64_t page);

private:
  friend class ConnectionHandle;
  struct Entry {
    std::string site;
    std::string browser;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point heard;
    bool plays_project = false;
    std::uint32_t jobs = 0;
  };
  std::atomic<std::uint64_t> next_id_{0};
  Guarded<std::map<std::uint64_t, Entry>> entries_;                 // the registered pages
  Guarded<std::map<std::uint64_t, Sender<std::string>>> outboxes_;  // each page's outbox
};

// A page's registration, owned by its connection task; dropping it unregisters the page.
class ConnectionHandle {
public:
  ConnectionHandle(std::shared_ptr<Connections> connections, std::uint64_t id);
  ConnectionHandle(ConnectionHandle&& other) noexcept;
  ConnectionHandle& operator=(ConnectionHandle&&) = delete;
  ConnectionHandle(const ConnectionHandle&) = delete;
  ~ConnectionHandle();

  std::uint64_t id() const noexcept { return id_; }
  // The page said something: its idle time starts again; `plays` marks it as having sent a
  // project (for good), `job` counts a job ticket.
  void heard(bool plays, bool job);
  // Stores the page's outbox; a broken lock drops (closes) it at once.
  void attach(Sender<std::string> outbox);

private:
  std::shared_ptr<Connections> connections_;
  std::uint64_t id_;
};

// "localhost:5173" for "http://localhost:5173"; "Orvalune Windows" for the app's own origin.
std::string site_label(std::string_view origin);
// "Chrome on Windows", "A browser", "The app on this computer".
std::string browser_label(std::string_view user_agent);

}  // namespace native_engine::connections
