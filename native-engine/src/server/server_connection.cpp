// The connection task of one page. Its life:
//
//   admission (origin check in the handshake) -> registered -> greeted with hello -> serving
//   -> departure (the project stops if this page owned it; input and MIDI claims are released)
//
// While serving, each pass waits until one of three sources has an item (the page's socket, the
// broadcast channel, the page's own outbox), handles that one item completely and starts over; the
// order in which the sources are tried is random on every pass so that none starves the others.
// Everything runs on the page's strand; other threads only post wake-ups to it. Only the serving
// loop writes to the socket, one message at a time.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <span>

#include "server/admission.hpp"
#include "server/connections.hpp"
#include "base/log.hpp"
#include "server/server_tasks.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using protocol::ClientMessage;

constexpr std::size_t largest_message = 268'435'456;  // also the largest frame
// Text messages are JSON that every page parses on its own worker: a longer text is not held but
// read past and answered like any text that does not read (binary uploads keep the larger bound).
constexpr std::size_t largest_text = 33'554'432;  // 32 MiB
// A message is read in pieces of at most this size, so a text is refused before it is held whole.
constexpr std::size_t read_piece = 1'048'576;
// What is kept of a refused text for its log line: 160 characters of at most 4 bytes.
constexpr std::size_t logged_head = 640;
// A page whose send has made no progress for `stalled_send` while this much waits for it has
// stopped reading: it is disconnected, so that it holds no texts for ever. A page that reads keeps
// its sends moving, so bursts of large texts never drop it. The bytes count the broadcast texts
// it has not taken and its own outbox; the count is its outbox's alone, since the broadcast
// channel bounds its own count (a page that falls that far behind loses the oldest texts).
constexpr std::size_t outbox_texts = 256;
constexpr std::size_t backlog_bytes = 8 * 1'048'576;
constexpr auto stalled_send = std::chrono::seconds(10);
constexpr std::size_t write_buffer = 131'072;
// A message goes out in pieces of this size, each a step of progress for the rule above.
constexpr std::size_t send_piece = write_buffer;
// A connection that has not finished its WebSocket handshake by then is closed: idle sockets must
// not hold the engine's files.
constexpr auto handshake_deadline = std::chrono::seconds(5);
// A wait that only a cancel ends (a time point at the clock's end would overflow inside Asio).
constexpr auto forever = std::chrono::hours(24 * 365);

// What the reader hands to the serving loop.
struct Incoming {
  enum class Kind { text, binary, overlong, ended } kind = Kind::ended;
  std::string bytes;      // `overlong`: the text's head
  std::size_t whole = 0;  // `overlong`: the text's size
};

// A text message past `largest_text`, as far as it is kept.
struct Overlong {
  std::string head;
  std::size_t size = 0;  // 0: the message is not overlong
};

class PageSession : public std::enable_shared_from_this<PageSession> {
public:
  PageSession(tcp::socket socket, std::shared_ptr<Shared> shared, broadcast::Sender sender,
              runtime::BlockingPool& pool)
      : ws_(std::move(socket)), shared_(std::move(shared)), sender_(std::move(sender)), pool_(pool),
        wake_(ws_.get_executor()), gate_(ws_.get_executor()), pool_done_(ws_.get_executor()),
        handshake_(ws_.get_executor()) {}

  net::awaitable<void> run() {
    arm_handshake_deadline();
    ws_.read_message_max(largest_message);
    ws_.write_buffer_bytes(write_buffer);
    auto admitted = co_await admit(ws_, shared_->pages.origins);
    handshake_done_ = true;  // a deadline that fired meanwhile and waits on the strand stands down
    handshake_.cancel();
    if (!admitted) co_return;
    origin_ = std::move(admitted->origin);
    broadcasts_.emplace(sender_.subscribe());
    page_.emplace(shared_->pages.connections->open(origin_, std::move(admitted->user_agent)));
    const auto greeting = json(shared_->hello());
    const bool greeted = co_await send_text(greeting);
    if (!greeted) co_return;  // greeted nobody: nothing to release
    auto [outbox_sender, outbox_receiver] = make_channel<std::string>();
    outbox_.emplace(std::move(outbox_receiver));
    page_->attach(std::move(outbox_sender));
    install_wakers();
    net::co_spawn(ws_.get_executor(), reader(shared_from_this()), [](std::exception_ptr escaped) {
      if (escaped) threads::report_escape("server", "a page's reader", escaped);
    });
    co_await serve();
    depart();
  }

private:
  void arm_handshake_deadline() {
    handshake_.expires_after(handshake_deadline);
    handshake_.async_wait([self = shared_from_this()](const boost::system::error_code& cancelled) {
      if (cancelled || self->handshake_done_) return;
      beast::error_code ignored;
      self->ws_.next_layer().close(ignored);  // the admission's read or write ends with an error
    });
  }

  // One whole message into the buffer. A text longer than `largest_text` is read to its end and
  // dropped on the way: only its head and its size are kept, in `overlong`.
  net::awaitable<beast::error_code> read_message(beast::flat_buffer& buffer, Overlong& overlong) {
    do {
      auto [error, size] = co_await ws_.async_read_some(buffer, read_piece, net::as_tuple(net::use_awaitable));
      if (error) co_return error;
      if (!ws_.got_text() || (overlong.size == 0 && buffer.size() <= largest_text)) continue;
      const auto held = buffer.data();
      if (overlong.size == 0) {
        overlong.head.assign(static_cast<const char*>(held.data()), std::min(held.size(), logged_head));
        overlong.size = held.size();
        buffer.clear();
        buffer.shrink_to_fit();  // the rest comes in pieces that reuse a small buffer
      } else {
        overlong.size += held.size();
        buffer.clear();
      }
    } while (!ws_.is_message_done());
    co_return beast::error_code{};
  }

  // Reads one message at a time and waits until the serving loop has handled it.
  static net::awaitable<void> reader(std::shared_ptr<PageSession> self) {
    while (true) {
      beast::flat_buffer buffer;
      Overlong overlong;
      const auto error = co_await self->read_message(buffer, overlong);
      Incoming incoming;
      if (!error && overlong.size > 0) {
        incoming.kind = Incoming::Kind::overlong;
        incoming.bytes = std::move(overlong.head);
        incoming.whole = overlong.size;
      } else if (!error) {
        incoming.kind = self->ws_.got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
        incoming.bytes = beast::buffers_to_string(buffer.data());
      }
      self->incoming_ = std::move(incoming);
      self->gate_.expires_after(forever);
      self->wake_.cancel();
      if (error) co_return;
      co_await self->gate_.async_wait(net::as_tuple(net::use_awaitable));
      if (self->done_) co_return;
    }
  }

  // Other threads: a broadcast text or an outbox text arrived.
  void install_wakers() {
    std::weak_ptr<PageSession> weak = weak_from_this();
    auto wake = [weak] {
      if (auto self = weak.lock()) net::post(self->ws_.get_executor(), [self] {
        self->wake_.cancel();
        self->drop_if_not_reading();
      });
    };
    broadcasts_->set_waker(wake);
    outbox_->set_waker(wake);
  }

  enum class Source { socket, broadcast, outbox };

  net::awaitable<void> serve() {
    std::array<Source, 3> order{Source::socket, Source::broadcast, Source::outbox};
    while (true) {
      std::shuffle(order.begin(), order.end(), random_);
      bool handled = false;
      for (auto source : order) {
        auto outcome = co_await try_source(source);
        if (outcome == Pass::end) co_return;
        if (outcome == Pass::handled) {
          handled = true;
          break;
        }
      }
      if (handled) continue;
      wake_.expires_after(forever);
      co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
    }
  }

  enum class Pass { nothing, handled, end };

  net::awaitable<Pass> try_source(Source source) {
    switch (source) {
      case Source::socket: {
        if (!incoming_) co_return Pass::nothing;
        auto incoming = std::move(*incoming_);
        incoming_.reset();
        if (incoming.kind == Incoming::Kind::ended) co_return Pass::end;
        bool carried_on = true;
        if (incoming.kind == Incoming::Kind::text) carried_on = co_await on_text(incoming.bytes);
        else if (incoming.kind == Incoming::Kind::overlong) carried_on = co_await on_overlong_text(incoming);
        else carried_on = on_binary(std::move(incoming.bytes));
        if (!carried_on) co_return Pass::end;
        gate_.cancel();  // the reader may take the next message
        co_return Pass::handled;
      }
      case Source::broadcast: {
        auto taken = broadcasts_->try_receive();  // a page that fell behind skips what it lost
        if (taken.status == broadcast::Receiver::Status::closed) co_return Pass::end;
        if (taken.status == broadcast::Receiver::Status::empty) co_return Pass::nothing;
        const bool sent = co_await send_text(*taken.text);
        co_return sent ? Pass::handled : Pass::end;
      }
      case Source::outbox: {
        auto text = outbox_->try_receive();  // a closed outbox is passed over
        if (!text) co_return Pass::nothing;
        const bool sent = co_await send_text(*text);
        co_return sent ? Pass::handled : Pass::end;
      }
    }
    co_return Pass::nothing;
  }

  // Strand only. While a send waits for the page, what piles up behind it is measured; past the
  // bounds, once the send has not moved for `stalled_send`, the socket is closed, which ends that
  // send with an error and so the page's serving. Stats reach every page ten times a second, so
  // this is looked at again while a page stalls.
  void drop_if_not_reading() {
    if (!writing_ || dropped_ || !broadcasts_ || !outbox_) return;
    if (std::chrono::steady_clock::now() - moved_at_ < stalled_send) return;
    const auto waiting = broadcasts_->backlog();
    std::size_t own = 0, bytes = waiting.bytes;
    outbox_->visit_pending([&](const std::string& text) {
      ++own;
      bytes += text.size();
    });
    if (own <= outbox_texts && bytes <= backlog_bytes) return;
    const auto texts = waiting.texts + own;
    dropped_ = true;
    log::info("server", text::fill("page {} does not read what it is sent: it is disconnected ({} texts, {} bytes waiting)",
                                   page_ ? page_->id() : 0, texts, bytes));
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  // One message, piece by piece; each piece written is progress. False when the send failed.
  net::awaitable<bool> send_message(net::const_buffer bytes, bool is_text) {
    ws_.text(is_text);
    writing_ = true;
    moved_at_ = std::chrono::steady_clock::now();
    bool sent = true;
    do {
      const auto piece = std::min(bytes.size(), send_piece);
      auto [error, written] = co_await ws_.async_write_some(piece == bytes.size(), net::buffer(bytes.data(), piece),
                                                            net::as_tuple(net::use_awaitable));
      if (error) {
        sent = false;
        break;
      }
      bytes += piece;
      moved_at_ = std::chrono::steady_clock::now();
    } while (bytes.size() > 0);
    writing_ = false;
    co_return sent;
  }

  // A text that could not be written (the empty text) is not sent at all.
  net::awaitable<bool> send_text(std::string_view text) {
    if (text.empty()) co_return true;
    const bool sent = co_await send_message(net::buffer(text.data(), text.size()), true);
    co_return sent;
  }

  net::awaitable<bool> send_binary(const std::vector<std::uint8_t>& bytes) {
    const bool sent = co_await send_message(net::buffer(bytes), false);
    co_return sent;
  }

  // GCC 12 mishandles temporaries inside co_await expressions: every text is built into a named
  // local before it is awaited.
  net::awaitable<bool> send_error(const std::string& message) {
    const auto text = json({protocol::ServerMessage::Error{message}});
    const bool sent = co_await send_text(text);
    co_return sent;
  }

  bool on_binary(std::string bytes) {
    page_->heard(false, false);
    pool_.spawn([shared = shared_, bytes = std::move(bytes)] {
      receive_file(*shared, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    });
    return true;
  }

  // The answer to a text that does not read; false when it could not be sent.
  net::awaitable<bool> not_understood(std::string_view why, std::string_view text) {
    const auto refusal = text::fill("Not understood: {}", why);
    log::failure("server", text::fill("{} · {}", refusal, text::first_chars(text, 160)));
    const bool sent = co_await send_error(refusal);
    co_return sent;
  }

  // A text too long to be read: refused like one that does not read, and the page stays.
  net::awaitable<bool> on_overlong_text(const Incoming& incoming) {
    page_->heard(false, false);
    const auto why = text::fill("text of {} bytes is too large to read", incoming.whole);
    const bool sent = co_await not_understood(why, incoming.bytes);
    co_return sent;
  }

  // One text message; false when a reply could not be sent.
  net::awaitable<bool> on_text(const std::string& text) {
    auto message = ClientMessage::from_text(text);
    page_->heard(message && std::holds_alternative<ClientMessage::SetProject>(message->kind),
                 message && std::holds_alternative<ClientMessage::RunJob>(message->kind));
    if (!message) co_return co_await not_understood(message.error(), text);
    const From from{page_->id(), origin_};
    Handled handled;
    if (Shared::blocks(*message)) {
      // Waited for, so that the page's messages keep their order (a `recordStart` right behind a
      // `recordStop` starts a new take after that one ended) while the strand serves others.
      auto outcome = std::make_shared<Handled>();
      auto taken = std::make_shared<ClientMessage>(std::move(*message));
      std::function<void()> work = [shared = shared_, outcome, from, taken] {
        *outcome = shared->handle(std::move(*taken), from);
      };
      co_await after_pool(std::move(work));
      handled = std::move(*outcome);
    } else {
      handled = shared_->handle(std::move(*message), from);
    }
    co_return co_await answer(std::move(handled));
  }

  // Sends what the page alone is answered and starts what runs on in the background.
  net::awaitable<bool> answer(Handled handled) {
    if (handled.job) pool_.spawn([shared = shared_, ticket = std::move(*handled.job)] { shared->run_job(ticket); });
    // A refused setMix may already have stored an insert chain that only a rebuild brings.
    if (handled.rebuild) pool_.spawn([shared = shared_] { shared->project.rebuild(); });
    if (handled.frame) {
      const bool sent = co_await send_binary(*handled.frame);
      if (!sent && handled.take) shared_->recorder.keep_take(*handled.take, std::move(*handled.frame), page_->id());  // a later fetch still finds it
      if (!sent) co_return false;
    }
    if (handled.reply) {
      const bool sent = co_await send_text(*handled.reply);
      if (!sent) co_return false;
    }
    if (handled.error) co_return co_await send_error(*handled.error);
    co_return true;
  }

  // Runs the work on the blocking pool and resumes when it has ended (also when it threw).
  net::awaitable<void> after_pool(std::function<void()> work) {
    pool_finished_ = false;
    std::weak_ptr<PageSession> weak = weak_from_this();
    pool_.spawn([work = std::move(work), weak] {
      struct Resume {
        std::weak_ptr<PageSession> weak;
        ~Resume() {
          if (auto self = weak.lock()) {
            net::post(self->ws_.get_executor(), [self] {
              self->pool_finished_ = true;
              self->pool_done_.cancel();
            });
          }
        }
      } resume{weak};
      work();
    });
    while (!pool_finished_) {
      pool_done_.expires_after(forever);
      co_await pool_done_.async_wait(net::as_tuple(net::use_awaitable));
    }
  }

  void depart() {
    done_ = true;
    gate_.cancel();
    // Ending a page's hold on the input may end a recording, which waits and writes.
    pool_.spawn([shared = shared_, page = page_->id()] { shared->page_left(page); });
    outbox_.reset();
    broadcasts_.reset();
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    page_.reset();  // the page leaves the registry
  }

  websocket::stream<tcp::socket> ws_;
  std::shared_ptr<Shared> shared_;
  broadcast::Sender sender_;
  runtime::BlockingPool& pool_;
  // Strand only:
  std::string origin_;  // the admitted page's, for each message it sends
  net::steady_timer wake_;  // the serving loop waits on it; any source cancels it
  net::steady_timer gate_;  // the reader waits on it until its message was handled
  net::steady_timer pool_done_;  // the serving loop waits on it for its work on the blocking pool
  net::steady_timer handshake_;  // closes a connection whose handshake takes too long
  bool handshake_done_ = false;
  bool pool_finished_ = false;
  bool writing_ = false;  // a send to the page is under way
  std::chrono::steady_clock::time_point moved_at_;  // the send's start or its last piece written
  bool dropped_ = false;  // closed for not reading
  std::optional<Incoming> incoming_;
  // Per page: a coroutine moves between threads, so nothing thread-local may be kept across waits.
  std::minstd_rand random_{std::random_device{}()};
  bool done_ = false;
  std::optional<broadcast::Receiver> broadcasts_;
  std::optional<Receiver<std::string>> outbox_;
  std::optional<connections::ConnectionHandle> page_;
};

}  // namespace

net::awaitable<void> connection(tcp::socket socket, std::shared_ptr<Shared> shared, broadcast::Sender sender,
                                runtime::BlockingPool& pool) {
  auto session = std::make_shared<PageSession>(std::move(socket), std::move(shared), std::move(sender), pool);
  co_await session->run();
}

}  // namespace native_engine::server
