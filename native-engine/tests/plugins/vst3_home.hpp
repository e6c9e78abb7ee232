// Test helpers for the VST 3 host: a HOME of its own whose .vst3 folder receives fresh copies of
// the built test bundles, and the test plug-in's record of calls.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/plugin_home.hpp"
#include "support/scoped_env.hpp"

namespace test_support {

// A HOME of its own with an empty .vst3 folder, and the test plug-in's record of calls.
class Vst3Home : public testing::Test {
protected:
  std::filesystem::path folder() const { return home_.vst3_folder(); }

  // Copies a built test bundle into the folder.
  std::filesystem::path install(const std::string& variant, const std::string& as) const {
    return home_.install_vst3(variant, as);
  }

  // The file of a bundle's library.
  static std::filesystem::path library_in(const std::filesystem::path& bundle) {
    return *std::filesystem::directory_iterator(bundle / "Contents" / "x86_64-linux");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static bool is_loaded(const std::filesystem::path& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
  }

  PluginHome home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  std::filesystem::path log_ = home_.path() / "calls.log";
  ScopedEnv log_env_{"ORVALUNE_FIXTURE_LOG", log_.string()};
  bool made_ = std::filesystem::create_directories(folder());
};

}  // namespace test_support
