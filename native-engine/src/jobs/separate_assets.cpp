#include "jobs/separate_assets.hpp"

#include <cstdlib>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "downloads/manifest.hpp"
#include "downloads/ml_manifest.hpp"
#include "downloads/verified.hpp"

namespace native_engine::separate {
namespace {

// The runtime library's name when the manifest's entry names none.
constexpr std::string_view runtime_file = "libonnxruntime.so";

// The download callback: `label` and the percentage as the note, 1 to 9 as the progress.
downloads::Progress progress_of(Pacer& pacer, std::string_view label) {
  return [&pacer, label](float fraction) {
    pacer.report(1 + 8 * fraction, text::fill("{} · {} %", label, text::fixed(100.0 * fraction, 0)));
  };
}

}  // namespace

std::string manifest_url() { return std::string(downloads::download_host) + "/downloads/ml/manifest.json"; }

std::expected<Assets, std::string> assets(const std::string& model, Pacer& pacer, const DownloadSettings& settings) {
  // Set counts even when empty; one alone is ignored.
  const char* models = std::getenv("ORVALUNE_ML_MODELS");
  const char* runtime = std::getenv("ORVALUNE_ML_RUNTIME");
  if (models && runtime) return Assets{runtime, models};

  auto manifest =
      downloads::read_manifest<MlManifest>(settings.manifest, "the list of separation models", settings.trust);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const auto data = paths::data_folder();
  if (!data) return std::unexpected(std::string("no folder for the separation models"));
  // The version and the runtime's file name were read as plain names: neither leaves this folder.
  const auto folder = *data / "orvalune-native-engine" / "ml" / manifest->version;

  const auto* engine = manifest->runtime_here();
  if (!engine) return std::unexpected(std::string("stem separation does not run on this computer yet"));
  const auto runtime_path = folder / engine->file.value_or(std::string(runtime_file));
  if (auto fetched = downloads::fetch_verified_parts(engine->urls(), engine->sha256, runtime_path, "separation engine",
                                                     progress_of(pacer, "Downloading the separation engine"),
                                                     settings.trust);
      !fetched)
    return std::unexpected(std::move(fetched.error()));

  // The page names the model, and its name becomes a file name: only a plain one is looked up.
  const auto entry = downloads::plain_name("model", model) ? manifest->models.find(model) : manifest->models.end();
  if (entry == manifest->models.end()) return std::unexpected(text::fill("no {} model to download", model));
  const auto models_folder = folder / "models";
  if (auto fetched = downloads::fetch_verified_parts(entry->second.urls(), entry->second.sha256,
                                                     models_folder / (model + ".onnx"), "model",
                                                     progress_of(pacer, "Downloading the model"), settings.trust);
      !fetched)
    return std::unexpected(std::move(fetched.error()));
  return Assets{runtime_path, models_folder};
}

}  // namespace native_engine::separate
