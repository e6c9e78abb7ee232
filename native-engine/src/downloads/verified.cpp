/*
 * Puts a file at its destination only after the SHA-256 of the downloaded bytes has matched.
 * `fetch_verified_parts` takes the destination's lock, returns at once when the file already there
 * has the digest, and otherwise lets `download` write the parts one after another into a temporary
 * file, close it, hash it and rename it. The process-wide map of locks is the only shared state;
 * it is itself locked just while a destination's mutex is looked up, not during a transfer. A
 * broken transfer leaves the temporary file behind, and the next attempt empties it.
 */
#include "downloads/verified.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/guarded.hpp"
#include "base/text.hpp"
#include "downloads/download_agent.hpp"

namespace native_engine::downloads {
namespace {

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// A descriptor closed when it goes.
class Descriptor {
public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const noexcept { return fd_; }
  // Closes now; the system's text when the close reports an error (a write that did not land).
  std::expected<void, std::string> close() noexcept {
    if (fd_ < 0) return {};
    // The member becomes -1 before the call, so the destructor after an explicit close does
    // nothing. A second close of the same number could hit a descriptor that another thread has
    // opened since.
    const int result = ::close(std::exchange(fd_, -1));
    if (result != 0) return std::unexpected(system_text(errno));
    return {};
  }

private:
  int fd_;
};

// A write may take fewer bytes than it was offered: if 4 of 10 are taken, the loop goes on with
// the remaining 6. A call interrupted by a signal is repeated with the same bytes.
std::expected<void, std::string> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// One mutex per destination for the whole process. The map holds them weakly, so a destination
// that no fetch holds any more costs nothing; it is swept whenever a fetch begins.
Guarded<std::map<std::string, std::weak_ptr<std::mutex>>> destination_locks;

std::optional<std::shared_ptr<std::mutex>> lock_of(const std::filesystem::path& destination) {
  std::error_code ignored;
  // Made absolute and normalised so that different spellings of one path share a mutex: "a/../b"
  // and "b" give the same key.
  const auto key = std::filesystem::absolute(destination, ignored).lexically_normal().string();
  auto locks = destination_locks.lock();
  if (!locks) return std::nullopt;
  std::erase_if(**locks, [](const auto& entry) { return entry.second.expired(); });
  // A new key starts with an empty weak pointer, so a first fetch and one after the sweep both
  // take the branch that makes a mutex. The map stays locked from the sweep to the return, so two
  // threads cannot make two mutexes for one key.
  auto& slot = (**locks)[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// Steps 3 to 9 of a fetch, under the destination's lock and after the digest of what is there
// did not match.
std::expected<void, std::string> download(const std::vector<std::string>& urls, std::string_view sha256,
                                          const std::filesystem::path& destination, std::string_view label,
                                          const Progress& progress, const Trust& trust) {
  std::error_code error;
  // A bare file name has no parent, and there is no folder to create for it.
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  const auto temporary = temporary_path_for(destination);
  // Opened once, before the loop, so the parts follow each other in one file; the truncation drops
  // what an earlier attempt left.
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return std::unexpected(system_text(errno));

  const double count = static_cast<double>(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::optional<std::string> write_failure;
    // Each piece goes to the file as it arrives: the client's receive buffer is the only one.
    const http::BodySink to_file = [&](std::span<const char> piece) {
      // Returning false makes `get` fail with the client's text, so the system's reason is kept
      // aside and takes precedence over it below.
      if (auto written = write_all(file.get(), piece); !written) {
        write_failure = std::move(written.error());
        return false;
      }
      received += piece.size();
      // Without an announced length, or with one of 0, there is nothing to divide by and this part
      // reports no progress.
      if (progress && total && *total != 0) {
        // Capped at 1 in case more bytes arrive than were announced. Each part counts as an equal
        // share whatever its size: the second of four parts, half received, gives (1 + 0.5) / 4 =
        // 0.375.
        const double part = std::min(static_cast<double>(received) / static_cast<double>(*total), 1.0);
        progress(static_cast<float>((static_cast<double>(i) + part) / count));
      }
      return true;
    };
    auto got = get(
        urls[i], to_file, [&](std::optional<std::uint64_t> announced) { total = announced; }, http::Certificates::check,
        trust);
    if (got) continue;
    if (write_failure) return std::unexpected(std::move(*write_failure));
    if (got.error().kind == GetFailure::Kind::refused)
      return std::unexpected(text::fill("{} could not be downloaded: {}", label, got.error().text));
    return std::unexpected(text::fill("the {} download broke off: {}", label, got.error().text));
  }
  // Closed here rather than by the destructor, which would drop an error reported at the close.
  if (auto closed = file.close(); !closed) return std::unexpected(std::move(closed.error()));

  // Read back from the file, so the digest covers the joined parts as they were stored.
  auto digest = sha256_of(temporary);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (!digests_match(*digest, sha256)) {
    std::filesystem::remove(temporary, error);  // a failure to remove is ignored
    return std::unexpected(text::fill("the downloaded {} does not match its checksum", label));
  }
  // The temporary file lies in the destination's own folder, so the rename replaces an existing
  // file in one step and a reader sees either the old file or the complete new one.
  std::filesystem::rename(temporary, destination, error);
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace

std::expected<std::string, std::string> sha256_of(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(system_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 is not available"));
  // Read in pieces of 64 KiB, so memory use does not grow with the file.
  std::vector<char> chunk(65536);
  for (;;) {
    const auto n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // The high half of each byte comes first: 0xA7 becomes "a7", and the 32 bytes of a digest become
  // 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xF];
  }
  return hex;
}

bool digests_match(std::string_view a, std::string_view b) noexcept {
  // Folds ASCII letters only, so a manifest's digest may be in capitals while `sha256_of` writes
  // small letters. Sizes are compared first, which keeps the comparison within `b`.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

// Replaces the last extension and keeps the folder: "models/a.bin" gives "models/a.part".
std::filesystem::path temporary_path_for(const std::filesystem::path& destination) {
  auto temporary = destination;
  temporary.replace_extension("part");
  return temporary;
}

std::expected<void, std::string> fetch_verified_parts(const std::vector<std::string>& urls, std::string_view sha256,
                                                      const std::filesystem::path& destination, std::string_view label,
                                                      const Progress& progress, const Trust& trust) {
  // Two fetches of one destination would write one temporary file together: the second waits
  // here, and then finds the file that the first verified.
  const auto gate = lock_of(destination);
  if (!gate) return std::unexpected(text::fill("the {} download cannot start: its lock is broken", label));
  // `gate` owns the mutex and is declared before `hold`, so the mutex is unlocked before it can be
  // destroyed.
  std::lock_guard hold(**gate);

  std::error_code error;
  // A file that cannot be examined or read, or whose digest differs, is no error here: the fetch
  // goes on to download it again.
  if (std::filesystem::exists(destination, error))
    if (const auto present = sha256_of(destination); present && digests_match(*present, sha256)) return {};
  // Checked only after the file on disk, so an empty list still succeeds when the destination
  // already matches.
  if (urls.empty()) return std::unexpected(text::fill("the {} has nothing to download", label));
  return download(urls, sha256, destination, label, progress, trust);
}

std::expected<void, std::string> fetch_verified(const std::string& url, std::string_view sha256,
                                                const std::filesystem::path& destination, std::string_view label,
                                                const Progress& progress, const Trust& trust) {
  return fetch_verified_parts({url}, sha256, destination, label, progress, trust);
}

}  // namespace native_engine::downloads
