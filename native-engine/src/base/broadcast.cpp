/*
 * Fans each sent text out to every subscribed receiver through one mutex-guarded state. Texts
 * carry consecutive sequence numbers, and each receiver keeps only the number it takes next, so
 * sending stores a single shared pointer however many receivers there are. Wakers are copied under
 * the lock and called after it is released, so a waker may call back into the channel.
 */
#include "base/broadcast.hpp"

#include <algorithm>
#include <vector>

namespace native_engine::broadcast {
namespace {

std::vector<std::function<void()>> wakers_of(const State& state) {
  std::vector<std::function<void()>> wakers;
  for (const auto& [id, subscriber] : state.receivers)
    if (subscriber.waker) wakers.push_back(subscriber.waker);
  return wakers;
}

// Moves the texts that no receiver will take out of the state, to be freed outside its lock.
std::vector<Text> unneeded(State& state) {
  // Starts one past the newest text, so with no receivers everything goes. With `first` 10, four
  // texts and receivers at 12 and 14, texts 10 and 11 are dropped; a receiver still behind `first`
  // makes the loop drop nothing.
  auto needed = state.first + state.texts.size();
  for (const auto& [id, subscriber] : state.receivers) needed = std::min(needed, subscriber.next);
  std::vector<Text> dropped;
  while (state.first < needed) {
    dropped.push_back(std::move(state.texts.front()));
    state.texts.pop_front();
    ++state.first;
  }
  return dropped;
}

}  // namespace

Sender::Sender(std::size_t capacity) : state_(std::make_shared<State>(capacity)) { state_->senders = 1; }

Sender::Sender(const Sender& other) : state_(other.state_) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

Sender::~Sender() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) wakers = wakers_of(*state_);
  }
  for (auto& waker : wakers) waker();
}

bool Sender::send(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::vector<std::function<void()>> wakers;
  Text pushed_out;  // freed outside the lock
  {
    std::lock_guard lock(state_->mutex);
    // Returning before the push leaves the sequence numbers untouched, so a text sent to nobody
    // never counts as lost.
    if (state_->receivers.empty()) return false;
    state_->texts.push_back(std::move(shared));
    // One push exceeds the capacity by at most one, so a single pop restores it.
    if (state_->texts.size() > state_->capacity) {
      pushed_out = std::move(state_->texts.front());
      state_->texts.pop_front();
      ++state_->first;
    }
    wakers = wakers_of(*state_);
  }
  for (auto& waker : wakers) waker();
  return true;
}

Receiver Sender::subscribe() {
  std::lock_guard lock(state_->mutex);
  const auto id = state_->next_receiver++;
  state_->receivers.emplace(id, State::Subscriber{nullptr, state_->first + state_->texts.size()});
  return Receiver(state_, id);
}

std::size_t Sender::receivers() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers.size();
}

Receiver::Receiver(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

// The moved-from receiver keeps a null state, which its destructor checks; its other methods must
// not be called.
Receiver::Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}

Receiver::~Receiver() {
  if (!state_) return;
  std::function<void()> waker;  // released outside the lock, with the texts nobody needs now
  std::vector<Text> dropped;
  std::lock_guard lock(state_->mutex);
  if (auto found = state_->receivers.find(id_); found != state_->receivers.end()) {
    waker = std::move(found->second.waker);
    state_->receivers.erase(found);
  }
  // Runs after the erase, since this receiver may have been the last one holding texts back.
  dropped = unneeded(*state_);
}

Receiver::Taken Receiver::try_receive() {
  Taken taken;
  std::vector<Text> dropped;  // declared first: freed after the lock is released
  std::lock_guard lock(state_->mutex);
  auto& next = state_->receivers.at(id_).next;
  // With `next` 3 and `first` 5, two texts are reported lost and text 5 is taken, leaving `next`
  // at 6.
  if (next < state_->first) {
    taken.lost = state_->first - next;
    next = state_->first;
  }
  const auto end = state_->first + state_->texts.size();
  if (next < end) {
    taken.status = Status::item;
    taken.text = state_->texts[next - state_->first];
    ++next;
    dropped = unneeded(*state_);
  } else {
    // Reached only when nothing is left to take, so texts queued before the last sender went are
    // still delivered.
    taken.status = state_->senders == 0 ? Status::closed : Status::empty;
  }
  return taken;
}

void Receiver::set_waker(std::function<void()> waker) {
  std::lock_guard lock(state_->mutex);
  if (auto found = state_->receivers.find(id_); found != state_->receivers.end()) found->second.waker = std::move(waker);
}

Receiver::Backlog Receiver::backlog() const {
  Backlog backlog;
  std::lock_guard lock(state_->mutex);
  // Clamping to `first` keeps the unsigned subtraction below from wrapping for a receiver that
  // fell behind.
  const auto next = std::max(state_->receivers.at(id_).next, state_->first);
  for (auto at = next - state_->first; at < state_->texts.size(); ++at) {
    ++backlog.texts;
    backlog.bytes += state_->texts[at]->size();
  }
  return backlog;
}

}  // namespace native_engine::broadcast
