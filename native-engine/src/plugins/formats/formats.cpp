/*
 * Joins the two format hosts behind one list and one loader. A load is a single main-thread job:
 * the id's prefix picks the host, the host builds the plug-in, and the saved state goes in before
 * the caller gets the pointer.
 */
#include "plugins/formats/formats.hpp"

#include "base/text.hpp"
#include "plugins/clap/plugin.hpp"
#include "plugins/clap/registry.hpp"
#include "plugins/main_thread.hpp"
#include "plugins/vst3/discovery.hpp"
#include "plugins/vst3/plugin.hpp"

namespace native_engine::plugins {
namespace {

using Loaded = std::expected<std::unique_ptr<NativePlugin>, std::string>;

// The format's loader for the id's prefix; runs on the main thread.
Loaded create(std::string_view id, std::uint32_t sample_rate) {
  // The two loaders return different pointer types, so this generic step moves either one into the
  // shared base pointer and passes an error text through.
  auto as_native = [](auto made) -> Loaded {
    if (!made) return std::unexpected(std::move(made.error()));
    return std::unique_ptr<NativePlugin>(std::move(*made));
  };
  if (id.starts_with("clap:")) return as_native(clap::ClapPlugin::load(id, sample_rate));
  if (id.starts_with("vst3:")) return as_native(vst3::Vst3Plugin::load(id, sample_rate));
  return std::unexpected(text::fill("No plugin {} on this computer", id));
}

}  // namespace

std::vector<PluginInfo> scan() {
  auto found = clap::scan();
  auto vst3_classes = vst3::scan();
  found.insert(found.end(), std::make_move_iterator(vst3_classes.begin()),
               std::make_move_iterator(vst3_classes.end()));
  return found;
}

Loaded load(std::string_view id, std::uint32_t sample_rate,
            std::optional<std::span<const std::uint8_t>> state) {
  // Capturing by reference works because this call waits for the job's result.
  auto loaded = on_main([&]() -> Loaded {
    auto plugin = create(id, sample_rate);
    if (!plugin || !state) return plugin;
    // Dropping the plug-in on a refused state tears it down here, on the main thread.
    if (auto restored = (*plugin)->control()->set_state(*state); !restored)
      return std::unexpected(restored.error());
    return plugin;
  });
  // The outer result is empty when the job never ran; a failed load is the inner error, returned
  // below.
  if (!loaded) return std::unexpected(std::string("The app is quitting"));
  return std::move(*loaded);
}

}  // namespace native_engine::plugins
