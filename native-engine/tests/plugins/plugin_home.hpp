// A HOME of its own whose ".vst3" and ".clap" folders receive fresh copies of the built test
// plug-ins (a fresh copy is a library that no process has loaded yet). It sets no environment:
// in-process tests point HOME at it, program tests pass it in the program's environment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"

namespace test_support {

inline const std::string kSynthId = "vst3:01AB23CD45EF67891032547698BADCFE";
inline const std::string kGainId = "vst3:FEED000102030405060708090A0B0C0D";
// The classes of the "OrvaluneBuses" bundle.
inline const std::string kMonoInId = "vst3:B05E000000000000000000000000000A";
inline const std::string kSidechainId = "vst3:B05E000000000000000000000000000B";
inline const std::string kMultiOutId = "vst3:B05E000000000000000000000000000C";

class PluginHome {
 public:
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path vst3_folder() const { return path() / ".vst3"; }
  std::filesystem::path clap_folder() const { return path() / ".clap"; }

  // A built VST 3 bundle variant ("OrvaluneFixture", "Failing", ...) as .vst3/{as}.
  std::filesystem::path install_vst3(const std::string& variant, const std::string& as) const {
    return copy(std::filesystem::path(ORVALUNE_VST3_FIXTURES) / (variant + ".vst3"), vst3_folder() / as);
  }
  // A built CLAP library ("installed/orvalune-fixture.clap", "crashing/entry-crashes.clap") as .clap/{as}.
  std::filesystem::path install_clap(const std::string& built, const std::string& as) const {
    return copy(std::filesystem::path(ORVALUNE_CLAP_FIXTURES) / built, clap_folder() / as);
  }

  // A file of the given content below HOME.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
    return folder_.write(relative, content);
  }

 private:
  static std::filesystem::path copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    return to;
  }
  TempFolder folder_;
};

}  // namespace test_support
