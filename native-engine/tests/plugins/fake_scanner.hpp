// A scan child of the test's own making: a shell script in a temporary folder that
// ORVALUNE_ENGINE_SCANNER names for the scope, with the scan cache file in the same folder. Every
// run appends a line to a record, so a test sees whether a scan started a child.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"

namespace test_support {

class FakeScanner {
public:
  explicit FakeScanner(std::string_view body)
      : scanner_env_("ORVALUNE_ENGINE_SCANNER", (folder_.path() / "scanner").string()),
        cache_env_("ORVALUNE_ENGINE_SCAN_CACHE", cache_file().string()),
        in_process_env_("ORVALUNE_ENGINE_SCAN_IN_PROCESS", std::nullopt) {
    answer_with(body);
  }

  // Replaces what the script does after it recorded its run.
  void answer_with(std::string_view body) {
    const auto staged = folder_.write("scanner.new", "#!/bin/sh\necho \"$@\" >> '" + record().string() + "'\n" +
                                                         std::string(body) + "\n");
    ::chmod(staged.c_str(), 0755);
    std::filesystem::rename(staged, folder_.path() / "scanner");
  }

  // How many times the script ran.
  int runs() const {
    std::ifstream in(record());
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // A bundle folder below the scanner's folder.
  std::filesystem::path bundle(const std::string& name) const {
    auto path = folder_.path() / name;
    std::filesystem::create_directories(path);
    return path;
  }

  std::filesystem::path cache_file() const { return folder_.path() / "cache" / "plugin-scan.json"; }
  const TempFolder& folder() const { return folder_; }

private:
  std::filesystem::path record() const { return folder_.path() / "runs"; }
  TempFolder folder_;
  ScopedEnv scanner_env_;
  ScopedEnv cache_env_;
  ScopedEnv in_process_env_;
};

}  // namespace test_support
