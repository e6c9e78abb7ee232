#include "status.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text.hpp"
#include "wire/writer.hpp"

namespace orvalune_ml::status {

namespace wire = native_engine::wire;

std::string number(double value) {
  std::string out = native_engine::text::shortest(value);
  const auto exponent = out.find('e');
  if (exponent != std::string::npos) {
    // "1e-07" -> "1e-7", "1e+16" -> "1e16": the exponent without sign padding or leading zeros.
    std::string mantissa = out.substr(0, exponent);
    std::string power = out.substr(exponent + 1);
    const bool negative = !power.empty() && power[0] == '-';
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.erase(0, 1);
    power.erase(0, std::min(power.find_first_not_of('0'), power.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + power;
  }
  if (out.find_first_of(".na") == std::string::npos) out += ".0";  // not for "nan" / "inf"
  return out;
}

namespace {

std::string phase_line(std::string_view phase, double progress) {
  return wire::SortedObject().set_string("phase", phase).set("progress", number(progress)).text();
}

}  // namespace

std::string loading() { return phase_line("loading", 0.0); }
std::string separating(float progress) { return phase_line("separating", static_cast<double>(progress)); }
std::string writing(float progress) { return phase_line("writing", static_cast<double>(progress)); }

std::string done(double seconds, const std::map<std::string, std::string>& stems) {
  wire::SortedObject files;
  for (const auto& [stem, path] : stems) files.set_string(stem, path);
  return wire::SortedObject().set_string("phase", "done").set("seconds", number(seconds)).set("stems", files.text()).text();
}

std::string error(std::string_view text) { return wire::SortedObject().set_string("error", text).text(); }

namespace {

// False once a write failed: the reader went away, and the run goes on without it.
bool write_all(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void say(const std::string& line) noexcept {
  static std::mutex output;  // guards standard output: one whole line at a time
  const std::lock_guard lock(output);
  if (write_all(line)) write_all("\n");
}

}  // namespace orvalune_ml::status
