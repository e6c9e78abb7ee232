/*
 * Keeps two maps keyed by page id, one describing the page and one holding its outbox, and ties
 * both to the life of a handle. `open` makes the entry and returns the handle, `attach` adds the
 * outbox later, `heard` updates the entry, and the handle's destructor removes both. Labels are
 * worked out once, in `open`, so `list` only copies them and computes ages. The maps are locked
 * one after the other, so a page may briefly be in one and not in the other.
 */
#include "server/connections.hpp"

#include <span>
#include <utility>

#include "server/server.hpp"
#include "base/text.hpp"

namespace native_engine::connections {
namespace {

struct Word {
  std::string_view contains;
  std::string_view name;
};

// The order decides: Edge also says Chrome and Safari, Android also says Linux.
constexpr Word browsers[] = {{"Edg/", "Edge"},         {"OPR/", "Opera"},     {"Brave", "Brave"},
                             {"Firefox/", "Firefox"}, {"Chrome/", "Chrome"}, {"Safari/", "Safari"}};
constexpr Word systems[] = {{"Windows", "Windows"}, {"Mac OS X", "macOS"}, {"Macintosh", "macOS"},
                            {"Android", "Android"}, {"iPhone", "iOS"},     {"iPad", "iPadOS"},
                            {"Linux", "Linux"}};

// The table's order picks the winner, not the position in the text; matching is case-sensitive,
// and no match gives an empty view.
std::string_view first_word(std::string_view text, std::span<const Word> table) {
  for (const auto& word : table)
    if (text.find(word.contains) != std::string_view::npos) return word.name;
  return {};
}

// Fractions are cut, so 1.9 s counts as 1; a negative span becomes 0, as the unsigned cast would
// make it huge.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

void write(wire::Writer& out, const ConnectionInfo& info) {
  out.begin_object()
      .member("id", info.id)
      .member("site", info.site)
      .member("browser", info.browser)
      .member("connectedSeconds", info.connected_seconds)
      .member("idleSeconds", info.idle_seconds)
      .member("playsProject", info.plays_project)
      .member("jobs", info.jobs)
      .end_object();
}

std::string site_label(std::string_view origin) {
  constexpr std::string_view app = "orvalune://";
  if (origin.size() >= app.size() && origin.starts_with(app)) {
    const auto rest = origin.substr(app.size());
    if (rest == "ios") return "Orvalune iOS";
    if (rest == "windows") return "Orvalune Windows";
    if (rest == "macos") return "Orvalune macOS";
    return text::fill("Orvalune {}", rest);
  }
  std::string_view label = origin;
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos) {
    label = origin.substr(scheme + 3);
    label = label.substr(0, label.find("://"));
  }
  while (label.ends_with('/')) label.remove_suffix(1);
  if (label.starts_with("www.")) label.remove_prefix(4);
  return std::string(label);
}

std::string browser_label(std::string_view user_agent) {
  if (user_agent.size() >= 9 && user_agent.starts_with("Orvalune-")) return "The app on this computer";
  std::string_view name = first_word(user_agent, browsers);
  if (name.empty()) name = "A browser";
  const auto system = first_word(user_agent, systems);
  if (system.empty()) return std::string(name);
  return text::fill("{} on {}", name, system);
}

ConnectionHandle Connections::open(std::string_view origin, std::string_view user_agent) {
  // `fetch_add` returns the old value, so the first page gets 1 and 0 stays free to mean the
  // engine itself in `Shared::handle`.
  const auto id = next_id_.fetch_add(1) + 1;
  const auto now = std::chrono::steady_clock::now();
  Entry entry{site_label(origin), browser_label(user_agent), now, now, false, 0};
  if (auto entries = entries_.lock()) (*entries)->insert_or_assign(id, std::move(entry));
  // `shared_from_this` needs the registry to be owned by a `shared_ptr`; the handle then keeps it
  // alive until the page is gone.
  return ConnectionHandle(shared_from_this(), id);
}

bool Connections::send(std::uint64_t page, const protocol::ServerMessage& message) {
  auto text = server::json(message);
  if (text.empty()) return false;
  std::optional<Sender<std::string>> outbox;
  {
    auto outboxes = outboxes_.lock();
    if (!outboxes) return false;
    auto found = (*outboxes)->find(page);
    if (found == (*outboxes)->end()) return false;
    // The sender is copied so that the send below runs without the lock, and the copy stays usable
    // if the page unregisters meanwhile.
    outbox = found->second;
  }
  return outbox->send(std::move(text));
}

std::vector<ConnectionInfo> Connections::list() {
  std::vector<ConnectionInfo> pages;
  {
    auto entries = entries_.lock();
    if (!entries) return pages;
    // Read once, under the lock, so all ages refer to one instant and no `heard` can slip in a
    // later time.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, entry] : **entries)
      pages.push_back({id, entry.site, entry.browser, whole_seconds(now - entry.opened), whole_seconds(now - entry.heard),
                       entry.plays_project, entry.jobs});
  }
  return pages;  // a map keeps them sorted by id
}

// True only for the moment of the call: the page may unregister as soon as the lock is released.
bool Connections::connected(std::uint64_t page) {
  auto entries = entries_.lock();
  return entries && (*entries)->contains(page);
}

ConnectionHandle::ConnectionHandle(std::shared_ptr<Connections> connections, std::uint64_t id)
    : connections_(std::move(connections)), id_(id) {}

// The moved-from handle is left with a null registry, which its destructor checks, so the page is
// unregistered once, by the new owner.
ConnectionHandle::ConnectionHandle(ConnectionHandle&& other) noexcept
    : connections_(std::move(other.connections_)), id_(other.id_) {}

ConnectionHandle::~ConnectionHandle() {
  if (!connections_) return;
  if (auto entries = connections_->entries_.lock()) (*entries)->erase(id_);
  std::optional<Sender<std::string>> dropped;  // closed outside the lock
  if (auto outboxes = connections_->outboxes_.lock()) {
    if (auto found = (*outboxes)->find(id_); found != (*outboxes)->end()) {
      dropped = std::move(found->second);
      (*outboxes)->erase(found);
    }
  }
}

void ConnectionHandle::heard(bool plays, bool job) {
  auto entries = connections_->entries_.lock();
  if (!entries) return;
  auto found = (*entries)->find(id_);
  // The entry is absent when `open` could not get the lock; the page then works on unlisted.
  if (found == (*entries)->end()) return;
  found->second.heard = std::chrono::steady_clock::now();
  if (plays) found->second.plays_project = true;
  if (job) ++found->second.jobs;
}

void ConnectionHandle::attach(Sender<std::string> outbox) {
  // Declared before the lock, so it is destroyed after it: an earlier sender is closed with the
  // map already unlocked.
  std::optional<Sender<std::string>> replaced;
  auto outboxes = connections_->outboxes_.lock();
  if (!outboxes) return;  // the sender goes with this scope, closing the page's outbox
  if (auto found = (*outboxes)->find(id_); found != (*outboxes)->end()) replaced = std::move(found->second);
  (*outboxes)->insert_or_assign(id_, std::move(outbox));
}

}  // namespace native_engine::connections
