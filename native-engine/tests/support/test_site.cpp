/*
 * Runs a small HTTP or HTTPS server on one background thread and answers from scripts set by the
 * test's own thread. The constructor binds and listens before it starts that thread, so a client
 * can connect as soon as the object exists. The accept loop spawns a coroutine per connection,
 * which reads a request, records it and picks its answer under the mutex, then writes a Beast
 * message or feeds the body out by hand. Destruction stops the io_context and joins the thread
 * before the state that the coroutines use is freed.
 */
#include "support/test_site.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// Awaits with this token yield the error code as a value instead of throwing, so a client that
// hangs up ends a loop by a plain return.
constexpr auto tuple = net::as_tuple(net::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The bytes are taken as unsigned char because tolower is undefined for negative
           // values.
           return std::tolower(x) == std::tolower(y);
         });
}

// A fresh P-256 key and a self-signed certificate for "localhost", 127.0.0.1 and the bound
// address, valid from an hour ago for a day, installed into the server's TLS context. Answers the
// certificate in PEM form, for clients that are to trust it.
std::string install_fresh_certificate(ssl::context& tls, const std::string& address) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (!key || !certificate) throw std::runtime_error("the test site's key cannot be made");
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry
  // extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed. The name belongs to the
  // certificate and is not freed separately.
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const std::string names = "DNS:localhost,IP:127.0.0.1,IP:" + address;
  X509_EXTENSION* alt_names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str());
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(certificate, alt_names, -1);
  X509_EXTENSION_free(alt_names);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(certificate, key, EVP_sha256());
  // The TLS context takes its own references, so both objects can be freed below. The key goes in
  // after the certificate and is checked against it.
  const bool installed = SSL_CTX_use_certificate(tls.native_handle(), certificate) == 1 &&
                         SSL_CTX_use_PrivateKey(tls.native_handle(), key) == 1;
  std::string pem;
  if (BIO* memory = BIO_new(BIO_s_mem())) {
    if (PEM_write_bio_X509(memory, certificate) == 1) {
      char* data = nullptr;
      // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
      const long length = BIO_get_mem_data(memory, &data);
      pem.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(memory);
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!installed || pem.empty()) throw std::runtime_error("the test site's certificate cannot be installed");
  return pem;
}

}  // namespace

void SiteAnswer::pattern(std::uint64_t offset, std::span<char> into) {
  for (std::size_t i = 0; i < into.size(); ++i) {
    const auto at = offset + i;
    // A byte depends on its absolute offset alone, so the body is the same however it is split
    // into pieces. The product repeats every 256 bytes and the shifted term sets 4 KiB blocks
    // apart: offsets 0, 1 and 2 give 0, 131 and 6, while offset 4096 gives 1.
    into[i] = static_cast<char>((at * 131 + (at >> 12)) & 0xFF);
  }
}

std::optional<std::string> SiteRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

// Without a '?' find answers npos and substr keeps the whole target; "/a?b=1" gives "/a".
std::string SiteRequest::path() const { return target.substr(0, target.find('?')); }

struct TestSite::Server {
  explicit Server(bool https) : https(https) {}

  // Records the request and picks its answer.
  SiteAnswer take(SiteRequest request) {
    std::lock_guard guard(lock);
    // The path is taken out before the request is moved into the record. A request that ends in
    // 404 is recorded too.
    const auto path = request.path();
    seen.push_back(std::move(request));
    const auto script = scripts.find(path);
    if (script == scripts.end() || script->second.empty()) return {404, "no such route"};
    auto& next = taken[path];
    // The index stops at the last answer: with two answers, requests one to four get 0, 1, 1, 1.
    // The answer is returned as a copy, so a script replaced during its delay does not disturb it.
    const auto& answer = script->second[std::min(next, script->second.size() - 1)];
    ++next;
    return answer;
  }

  // Serves one connection, plain or TLS, one request after another, until a read or write fails,
  // the answer drops or cuts it, or keep-alive ends.
  template <class Stream>
  net::awaitable<void> exchange(Stream& stream) {
    // Kept across requests, since a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each turn makes a new one.
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit to 256 MiB; a larger request body fails the read and ends the
      // connection.
      parser.body_limit(std::uint64_t{256} << 20);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, tuple);
      if (read_error) co_return;
      auto request = parser.release();
      SiteRequest seen_request{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) seen_request.headers.emplace_back(field.name_string(), field.value());
      // Recorded before the delay, so a test can see a request whose answer is still pending.
      const auto answer = take(std::move(seen_request));
      if (answer.delay.count() > 0) {
        // The timer suspends this coroutine alone; the other connections go on being served by the
        // same thread.
        net::steady_timer timer(co_await net::this_coro::executor, answer.delay);
        co_await timer.async_wait(tuple);
      }
      if (answer.drop) co_return;  // the stream closes with this frame, unanswered
      // These answers bypass the Beast message because their body is cut short or made while it is
      // sent. Their content type and chunked flag are not used.
      if (answer.cut_after || answer.generated_size) {
        if (!co_await send_raw_body(stream, answer, request.version())) co_return;
        continue;
      }
      http::response<http::string_body> response;
      response.result(answer.status);
      response.version(request.version());
      response.body() = answer.body;
      if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
      response.keep_alive(request.keep_alive());
      // Chunked coding and Content-Length exclude each other; prepare_payload sets the length from
      // the body.
      if (answer.chunked) response.chunked(true);
      else response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(stream, response, tuple);
      if (write_error || !response.keep_alive()) co_return;
    }
  }

  // A head with the announced length, then the body's bytes as they are made; false when the
  // connection is to close (a cut answer, a failed write).
  template <class Stream>
  net::awaitable<bool> send_raw_body(Stream& stream, const SiteAnswer& answer, unsigned version) {
    const std::uint64_t size = answer.generated_size ? *answer.generated_size : answer.body.size();
    http::response<http::empty_body> head;
    head.result(answer.status);
    head.version(version);
    head.content_length(size);
    http::response_serializer<http::empty_body> serializer(head);
    auto [head_error, head_written] = co_await http::async_write_header(stream, serializer, tuple);
    if (head_error) co_return false;
    if (answer.cut_after) {
      // Clamped so that no byte beyond the body is read. A cut of "hello" at 2 announces 5 bytes,
      // sends 2 and returns false to close.
      const auto sent = std::min(*answer.cut_after, answer.body.size());
      co_await net::async_write(stream, net::buffer(answer.body.data(), sent), tuple);
      co_return false;
    }
    // One buffer serves for all pieces, so memory use does not grow with the announced size.
    std::vector<char> piece(answer.drip.count() > 0 ? 1 : 64 * 1024);
    for (std::uint64_t offset = 0; offset < size;) {
      if (answer.drip.count() > 0) {
        net::steady_timer timer(co_await net::this_coro::executor, answer.drip);
        co_await timer.async_wait(tuple);
      }
      // Compared in 64 bits before narrowing. A body of 100000 bytes goes out as 65536 and then
      // 34464.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
      SiteAnswer::pattern(offset, std::span(piece).first(n));
      auto [error, written] = co_await net::async_write(stream, net::buffer(piece.data(), n), tuple);
      // Added before the error check, so the bytes of a partly failed write count as well.
      generated_sent += written;
      if (error) co_return false;
      offset += n;
    }
    co_return true;
  }

  net::awaitable<void> session(tcp::socket socket) {
    if (!https) {
      co_await exchange(socket);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
    if (!handshake_error) co_await exchange(stream);
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(tuple);
      if (error) co_return;
      // Each connection gets its own coroutine, and the handler discards its exception so that one
      // failed session does not end the server's run().
      net::co_spawn(context, session(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  const bool https;
  ssl::context tls{ssl::context::tls_server};  // outlives the context, whose sessions use it
  net::io_context context;
  tcp::acceptor acceptor{context};
  std::thread thread;
  mutable std::mutex lock;  // guards the scripts, the answers taken and the requests seen
  std::map<std::string, std::vector<SiteAnswer>, std::less<>> scripts;
  std::map<std::string, std::size_t, std::less<>> taken;
  std::vector<SiteRequest> seen;
  std::atomic<std::uint64_t> generated_sent{0};  // written on the server's thread, read by tests
};

TestSite::TestSite(Scheme scheme, std::string address)
    : scheme_(scheme), address_(std::move(address)), server_(std::make_unique<Server>(scheme == Scheme::https)) {
  if (scheme == Scheme::https) certificate_pem_ = install_fresh_certificate(server_->tls, address_);
  const tcp::endpoint endpoint(net::ip::make_address(address_), 0);
  server_->acceptor.open(endpoint.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(endpoint);
  server_->acceptor.listen();
  // Port 0 lets the system choose, so the real port is known only after bind.
  port_ = server_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work.
  net::co_spawn(server_->context, server_->accept_loop(), [](std::exception_ptr) {});
  server_->thread = std::thread([server = server_.get()] { server->context.run(); });
}

TestSite::~TestSite() {
  // Stopping makes run() return without waiting for open sessions. The join must follow before the
  // server is destroyed, since destroying a joinable thread terminates the program.
  server_->context.stop();
  server_->thread.join();
}

std::uint16_t TestSite::port() const { return port_; }

std::string TestSite::origin(std::string_view host) const {
  return std::string(scheme_ == Scheme::https ? "https://" : "http://") + std::string(host.empty() ? address_ : host) +
         ":" + std::to_string(port());
}

std::string TestSite::url(std::string_view path, std::string_view host) const { return origin(host) + std::string(path); }

void TestSite::script(std::string path, std::vector<SiteAnswer> answers) {
  std::lock_guard guard(server_->lock);
  // A new script starts at its first answer. The count is erased first because the next line moves
  // the path away.
  server_->taken.erase(path);
  server_->scripts[std::move(path)] = std::move(answers);
}

std::vector<SiteRequest> TestSite::requests() const {
  std::lock_guard guard(server_->lock);
  return server_->seen;
}

std::uint64_t TestSite::generated_bytes_sent() const { return server_->generated_sent.load(); }

std::vector<SiteRequest> TestSite::requests_to(std::string_view path) const {
  std::lock_guard guard(server_->lock);
  std::vector<SiteRequest> matching;
  for (const auto& request : server_->seen)
    if (request.path() == path) matching.push_back(request);
  return matching;
}

}  // namespace test_support
