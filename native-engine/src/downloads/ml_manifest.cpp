/*
 * Reads the manifest's JSON into its records with two field tables and three `read_value`
 * overloads. The manifest's table lists the version and two maps, the map overload reads a
 * name-to-entry object, and the overload for one file reads each entry. The first error ends the
 * reading and is passed up unchanged. Name checks come after a record is filled, since they look
 * at the values just read.
 */
#include "downloads/ml_manifest.hpp"

#include "downloads/manifest.hpp"

namespace native_engine::separate {
namespace {

// Only the digest is required, so an entry with neither `url` nor `parts` is still read; its
// `urls()` is then empty.
constexpr auto file_shape = wire::record<MlFile>(
    "struct MlFile",
    wire::defaulted<&MlFile::url>("url"),
    wire::defaulted<&MlFile::parts>("parts"),
    wire::required<&MlFile::sha256>("sha256"),
    wire::defaulted<&MlFile::file>("file"));

constexpr auto manifest_shape = wire::record<MlManifest>(
    "struct MlManifest",
    wire::required<&MlManifest::version>("version"),
    wire::required<&MlManifest::runtime>("runtime"),
    wire::required<&MlManifest::models>("models"));

}  // namespace

std::vector<std::string> MlFile::urls() const {
  std::vector<std::string> all;
  if (url) all.push_back(*url);
  all.insert(all.end(), parts.begin(), parts.end());
  return all;
}

// The pointer leads into this manifest's own map, so it must not outlive the manifest or the
// entry.
const MlFile* MlManifest::runtime_here() const {
  const auto found = runtime.find(std::string(platform_key));
  return found == runtime.end() ? nullptr : &found->second;
}

// The version names a folder and the file a library that is loaded: both become one path
// component, so neither may climb out of the folder they are kept in.
wire::Status read_value(wire::Value value, MlFile& out, const wire::Context& context) {
  if (auto status = wire::read_record(value, out, file_shape, context); !status) return status;
  if (out.file) return downloads::plain_name("file", *out.file);
  return {};
}

// Anything but an object is refused before `out` is touched. After that `out` is emptied first,
// and when an entry fails it holds the entries read before it.
wire::Status read_value(wire::Value value, std::map<std::string, MlFile>& out, const wire::Context& context) {
  if (value.kind() != wire::Kind::object) return std::unexpected(wire::invalid_type(value, "a map", context));
  out.clear();
  for (const auto [name, entry] : value.members()) {
    // A new record for each entry, so that a field left out of one entry cannot keep the value of
    // the entry before.
    MlFile file;
    if (auto status = read_value(entry, file, context); !status) return status;
    out.insert_or_assign(std::string(name), std::move(file));
  }
  return {};
}

wire::Status read_value(wire::Value value, MlManifest& out, const wire::Context& context) {
  if (auto status = wire::read_record(value, out, manifest_shape, context); !status) return status;
  return downloads::plain_name("version", out.version);
}

}  // namespace native_engine::separate
