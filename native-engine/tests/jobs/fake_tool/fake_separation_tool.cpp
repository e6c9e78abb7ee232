// A stand-in for the separation tool that the job tests start in its place. It follows a script
// (the file FAKE_TOOL_SCRIPT names), one command a line, and appends every line it reads from its
// standard input to the file FAKE_TOOL_STDIN names:
//   job              read the job line; "$OUT" stands for its "outputDir" from then on
//   say TEXT         print TEXT and a line feed on standard output
//   file NAME TEXT   write TEXT into the file NAME of the output folder
//   wait WORD        read lines until one is WORD (the end of the input ends the tool with code 3)
//   exit CODE        end with that code
//   kill             end by the signal SIGKILL
// At the end of the script it exits with 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string out_dir;

std::string with_out(std::string text) {
  for (auto at = text.find("$OUT"); at != std::string::npos; at = text.find("$OUT", at + out_dir.size()))
    text.replace(at, 4, out_dir);
  return text;
}

// The next line of standard input, recorded; none at its end.
bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (const char* record = std::getenv("FAKE_TOOL_STDIN")) std::ofstream(record, std::ios::app) << line << '\n';
  return true;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const char* script_path = std::getenv("FAKE_TOOL_SCRIPT");
  if (!script_path) return 4;
  std::ifstream script(script_path);
  std::string command;
  while (std::getline(script, command)) {
    const auto space = command.find(' ');
    const auto verb = command.substr(0, space);
    const auto rest = space == std::string::npos ? std::string() : command.substr(space + 1);
    if (verb == "job") {
      std::string line;
      if (!read_line(line)) return 3;
      const std::string key = "\"outputDir\":\"";
      if (const auto at = line.find(key); at != std::string::npos) {
        const auto from = at + key.size();
        out_dir = line.substr(from, line.find('"', from) - from);
      }
    } else if (verb == "say") {
      std::cout << with_out(rest) << '\n' << std::flush;
    } else if (verb == "file") {
      const auto name_end = rest.find(' ');
      std::ofstream(out_dir + "/" + rest.substr(0, name_end)) << rest.substr(name_end + 1);
    } else if (verb == "wait") {
      std::string line;
      do {
        if (!read_line(line)) return 3;
      } while (line != rest);
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    } else if (verb == "kill") {
      ::kill(::getpid(), SIGKILL);
    }
  }
  return 0;
}
