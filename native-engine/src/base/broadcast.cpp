#include "base/broadcast.hpp"

#include <vector>

namespace native_engine::broadcast {
namespace {

std::vector<std::function<void()>> wakers_of(const State& state) {
  std::vector<std::function<void()>> wakers;
  for (const auto& [id, waker] : state.receivers)
    if (waker) wakers.push_back(waker);
  return wakers;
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
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers.empty()) return false;
    state_->texts.push_back(std::move(shared));
    if (state_->texts.size() > state_->capacity) {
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
  state_->receivers.emplace(id, nullptr);
  return Receiver(state_, id, state_->first + state_->texts.size());
}

std::size_t Sender::receivers() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers.size();
}

Receiver::Receiver(std::shared_ptr<State> state, std::uint64_t id, std::uint64_t next)
    : state_(std::move(state)), id_(id), next_(next) {}

Receiver::Receiver(Receiver&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), next_(other.next_) {}

Receiver::~Receiver() {
  if (!state_) return;
  std::function<void()> waker;  // released outside the lock
  std::lock_guard lock(state_->mutex);
  if (auto found = state_->receivers.find(id_); found != state_->receivers.end()) {
    waker = std::move(found->second);
    state_->receivers.erase(found);
  }
}

Receiver::Taken Receiver::try_receive() {
  Taken taken;
  std::lock_guard lock(state_->mutex);
  if (next_ < state_->first) {
    taken.lost = state_->first - next_;
    next_ = state_->first;
  }
  const auto end = state_->first + state_->texts.size();
  if (next_ < end) {
    taken.status = Status::item;
    taken.text = state_->texts[next_ - state_->first];
    ++next_;
  } else {
    taken.status = state_->senders == 0 ? Status::closed : Status::empty;
  }
  return taken;
}

void Receiver::set_waker(std::function<void()> waker) {
  std::lock_guard lock(state_->mutex);
  if (auto found = state_->receivers.find(id_); found != state_->receivers.end()) found->second = std::move(waker);
}

}  // namespace native_engine::broadcast
