// Test helpers that change the process environment for one scope and put it back afterwards:
// a variable, and temporary XDG_CONFIG_HOME / XDG_DATA_HOME / XDG_CACHE_HOME folders.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
public:
  // value none: the variable is removed for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalune-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Writes a file below the folder, making its folders.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

private:
  std::filesystem::path path_;
};

// Points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME at folders of their own for the scope.
class TempUserFolders {
public:
  TempUserFolders()
      : config_env_("XDG_CONFIG_HOME", (root_.path() / "config").string()),
        data_env_("XDG_DATA_HOME", (root_.path() / "data").string()),
        cache_env_("XDG_CACHE_HOME", (root_.path() / "cache").string()) {}
  std::filesystem::path config() const { return root_.path() / "config"; }
  std::filesystem::path data() const { return root_.path() / "data"; }
  // Where the engine keeps its jobs' files.
  std::filesystem::path cache() const { return root_.path() / "cache"; }
  // A private runtime folder (mode 0700) for a program started with these folders: its
  // single-instance socket and temporary files stay apart from other tests'.
  std::filesystem::path runtime() const {
    const auto folder = root_.path() / "runtime";
    ::mkdir(folder.c_str(), 0700);
    return folder;
  }
  // Writes a file in the engine's configuration folder "Orvalune".
  std::filesystem::path write_preference(const std::string& name, std::string_view content) const {
    return root_.write(std::filesystem::path("config") / "Orvalune" / name, content);
  }
  // Writes a file below the local data folder.
  std::filesystem::path write_data(const std::filesystem::path& relative, std::string_view content) const {
    return root_.write(std::filesystem::path("data") / relative, content);
  }

private:
  TempFolder root_;
  ScopedEnv config_env_;
  ScopedEnv data_env_;
  ScopedEnv cache_env_;
};

}  // namespace test_support
