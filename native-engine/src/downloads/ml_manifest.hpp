// ml_manifest: the separation models' manifest, `MlManifest`: the version of the set (the folder
// the runtime and models are kept in), the runtime library per platform and the models by name,
// each an `MlFile` with its URLs and SHA-256 digest.
//
// Threads: any; plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/read_records.hpp"

namespace native_engine::separate {

// The platform whose runtime entry this build uses.
inline constexpr std::string_view platform_key = "linux-x64";

struct MlFile {
  std::optional<std::string> url;   // the whole file; null counts as absent
  std::vector<std::string> parts;   // consecutive pieces, in order
  std::string sha256;               // of the whole file, any letter case
  std::optional<std::string> file;  // the local file name; a plain name when present

  // "url" first when present, then the parts in order (copies).
  std::vector<std::string> urls() const;
};

struct MlManifest {
  std::string version;  // a plain name: the folder of the set
  std::map<std::string, MlFile> runtime;  // platform -> runtime library
  std::map<std::string, MlFile> models;   // model name -> model

  // The runtime entry of `platform_key`; none when the manifest lists none for it.
  const MlFile* runtime_here() const;
};

// Readers (object form). A name-to-entry object keeps the later of two entries of one name.
wire::Status read_value(wire::Value value, MlFile& out, const wire::Context& context);
wire::Status read_value(wire::Value value, std::map<std::string, MlFile>& out, const wire::Context& context);
wire::Status read_value(wire::Value value, MlManifest& out, const wire::Context& context);

}  // namespace native_engine::separate
