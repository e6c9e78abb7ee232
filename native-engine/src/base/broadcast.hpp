// broadcast: the channel through which every page receives the engine's common messages. It holds
// the newest texts (512 for the server); each text goes to every receiver that exists when it is
// sent, and is written once and shared by all of them. A receiver that falls so far behind that
// its next text was pushed out loses the older texts and goes on with the oldest one still held.
// A send while no receiver exists is dropped. A text is held only while some receiver has yet to
// take it: what every receiver took, and everything once the last receiver is gone, is let go.
//
// Threads: any; one short lock. A receiver belongs to one consumer, which installs a waker (called
// on the sending thread after each send and when the last sender goes, outside the lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace native_engine::broadcast {

using Text = std::shared_ptr<const std::string>;

struct State;

class Receiver {
public:
  enum class Status { item, empty, closed };
  struct Taken {
    Status status = Status::empty;
    Text text;               // with `item`
    std::uint64_t lost = 0;  // texts skipped because this receiver fell behind
  };

  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver();

  // Never waits: the next text, or empty, or closed once every sender is gone and nothing is left.
  Taken try_receive();
  void set_waker(std::function<void()> waker);

  // What waits for this receiver: the texts still held that it has not taken, and their bytes.
  struct Backlog {
    std::size_t texts = 0;
    std::size_t bytes = 0;
  };
  Backlog backlog() const;

private:
  friend class Sender;
  Receiver(std::shared_ptr<State> state, std::uint64_t id);
  std::shared_ptr<State> state_;
  std::uint64_t id_;
};

class Sender {
public:
  explicit Sender(std::size_t capacity);
  Sender(const Sender&);
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  // Sends to every current receiver; false (the text is dropped) when there is none.
  bool send(std::string text);
  // A new receiver that takes every text sent from now on.
  Receiver subscribe();
  std::size_t receivers() const;

private:
  std::shared_ptr<State> state_;
};

struct State {
  explicit State(std::size_t capacity) : capacity(capacity) {}
  struct Subscriber {
    std::function<void()> waker;  // may be empty
    std::uint64_t next = 0;       // sequence number of the next text it takes
  };
  const std::size_t capacity;
  mutable std::mutex mutex;  // guards everything below
  std::deque<Text> texts;    // the newest texts; the front has sequence number `first`
  std::uint64_t first = 0;
  std::size_t senders = 0;
  std::uint64_t next_receiver = 0;
  std::map<std::uint64_t, Subscriber> receivers;  // by receiver id
};

}  // namespace native_engine::broadcast
