// Test helpers for the CLAP host: where the C test plug-ins were built, a handle on one fixture
// library's record (opened by the test too, so the counts outlive the host's own unload), and a
// scope whose CLAP search finds exactly the installed fixture.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "clap_fixture/fixture_record.h"
#include "plugins/clap/plugin.hpp"
#include "../support/scoped_env.hpp"

namespace test_support {

inline std::filesystem::path clap_fixture(const std::string& relative) {
  return std::filesystem::path(ORVALUNE_CLAP_FIXTURES) / relative;
}
inline std::filesystem::path installed_fixture() { return clap_fixture("installed/orvalune-fixture.clap"); }
// The library of classes that declare their audio ports.
inline std::filesystem::path ports_fixture() { return clap_fixture("ports/orvalune-ports.clap"); }

inline constexpr const char* sine_id = "clap:org.orvalune.fixture.sine";
inline constexpr const char* gain_id = "clap:org.orvalune.fixture.gain";
inline constexpr const char* odd_id = "clap:org.orvalune.fixture.odd";
inline constexpr const char* template_id = "clap:org.orvalune.fixture.template";
inline constexpr const char* mono_id = "clap:org.orvalune.fixture.mono";

// One fixture library, held open by the test; its record is reset on opening.
class FixtureLibrary {
public:
  explicit FixtureLibrary(const std::filesystem::path& file) : handle_(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(::dlerror());
    record_ = lookup<fixture_record* (*)()>("orvalune_fixture_record")();
    reset_ = lookup<void (*)()>("orvalune_fixture_reset");
    ask_main_ = lookup<int (*)()>("orvalune_fixture_ask_main_thread");
    ask_audio_ = lookup<int (*)()>("orvalune_fixture_ask_audio_thread");
    reset_();
  }
  ~FixtureLibrary() { ::dlclose(handle_); }
  FixtureLibrary(const FixtureLibrary&) = delete;
  FixtureLibrary& operator=(const FixtureLibrary&) = delete;

  fixture_record& record() const { return *record_; }
  void reset() const { reset_(); }
  int ask_main_thread() const { return ask_main_(); }
  int ask_audio_thread() const { return ask_audio_(); }

private:
  template <class F>
  F lookup(const char* name) {
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(name);
    return reinterpret_cast<F>(symbol);
  }
  void* handle_;
  fixture_record* record_;
  void (*reset_)();
  int (*ask_main_)();
  int (*ask_audio_)();
};

// Points the CLAP registry's ids at the bundles the search finds now. A copy of the fixture that an
// earlier test registered stays loaded after its file went, and would otherwise be the one a load
// takes, with a record of its own.
inline void register_found_clap_bundles() { (void)native_engine::plugins::clap::scan(); }

// The CLAP search sees only one fixture library's folder (HOME points at an empty folder): the
// installed fixture's, or the one given, which is what the registry names.
class InstalledClapFixture {
public:
  explicit InstalledClapFixture(const std::filesystem::path& library = installed_fixture())
      : path_env_("CLAP_PATH", library.parent_path().string()),
        home_env_("HOME", home_.path().string()),
        library_(library) {
    register_found_clap_bundles();
  }
  const FixtureLibrary& library() const { return library_; }
  fixture_record& record() const { return library_.record(); }

  std::unique_ptr<native_engine::plugins::clap::ClapPlugin> load(const std::string& id, std::uint32_t rate = 48000) {
    auto plugin = native_engine::plugins::clap::ClapPlugin::load(id, rate);
    if (!plugin) {
      ADD_FAILURE() << plugin.error();
      return nullptr;
    }
    return std::move(*plugin);
  }

private:
  TempFolder home_;
  ScopedEnv path_env_;
  ScopedEnv home_env_;
  FixtureLibrary library_;
};

}  // namespace test_support
