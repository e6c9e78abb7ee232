#include "base/log.hpp"

#include <cstdio>
#include <string>

namespace native_engine::log {
namespace {

void write_line(std::FILE* stream, std::string_view area, std::string_view text) {
  std::string line;
  line.reserve(area.size() + text.size() + 4);
  line += '[';
  line += area;
  line += "] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void info(std::string_view area, std::string_view text) { write_line(stdout, area, text); }
void failure(std::string_view area, std::string_view text) { write_line(stderr, area, text); }

}  // namespace native_engine::log
