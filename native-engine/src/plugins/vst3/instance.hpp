// vst3 instance: the control side of one loaded VST 3 plug-in (`PluginControl`): it owns the
// plug-in's component, processor and optional controller, lists and sets parameters, saves and
// restores state, opens the editor, and tears the plug-in down when its last holder lets go.
// An editor view gets a `PlugFrame` before it is attached (its resize requests and the run loop
// go through it) and gives it back after it is removed; once attached, the host as the embedding
// side sends its window XEmbed's embedded notice and runs what it registered once.
//
// Threads: controller calls belong on the main thread: `params`, `state`, `set_state`,
// `prepare_automation`, `set_param` off the audio thread and the teardown go there through
// `on_main` and wait; `set_param` on the audio thread only try-locks and never calls the plug-in.
// `ranges_`, `curves_`, `view_` and the parameter ring each have their own lock and no operation
// holds two at once.
// Lifetime: shared by the `Vst3Plugin` and every holder of `control()`; the plug-in's module stays
// loaded beyond it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/guarded.hpp"
#include "plugins/plugins.hpp"
#include "plugins/vst3/host_application.hpp"
#include "plugins/vst3/module.hpp"
#include "plugins/vst3/plug_frame.hpp"
#include "plugins/param_changes.hpp"

namespace native_engine::plugins::vst3 {

class Instance final : public PluginControl {
public:
  // What a successful start made, handed over whole.
  struct Parts {
    Ref<abi::IComponent> component;
    Ref<abi::IAudioProcessor> processor;
    Ref<abi::IEditController> controller;  // may be empty
    Ref<HostApplication> host;
    Ref<ComponentHandler> handler;          // present exactly with a controller
    std::shared_ptr<Module> module;
    std::shared_ptr<ParamChangeWriter> param_changes;
    bool separate = false;                  // the controller is an object of its own
  };

  // The shared instance, torn down on the main thread when its last holder lets go (the releasing
  // thread waits); when the main thread drops that job, only the references are released.
  static std::shared_ptr<Instance> make(Parts parts);

  // The teardown: editor closed, deactivated, disconnected, terminated, then released in order.
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::vector<ParamInfo> params() override;
  void set_param(std::uint32_t id, float value) override;
  // Only try-locks and never calls the plug-in: a busy lock drops the change.
  void set_param_rt(std::uint32_t id, float value) noexcept override;
  std::optional<std::vector<std::uint8_t>> state() override;
  std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) override;
  // `window` is the X11 id of the parent window; main thread. The size is the view's once its
  // handlers ran, at least 200 by 100.
  std::optional<Size> embed_view(void* window) override;
  void release_view() override;
  void prepare_automation(std::uint32_t id) override;

  abi::IAudioProcessor* processor() const noexcept { return parts_.processor.get(); }

  struct Range {
    float min = 0;
    float max = 0;
  };
  struct CurvePoint {
    float plain = 0;
    double normalized = 0;
  };
  using Curve = std::vector<CurvePoint>;
  // The normalized value that gives the plain value, between the curve's points; NaN gives the
  // first point's.
  static double curve_value(const Curve& curve, float plain) noexcept;

private:
  explicit Instance(Parts parts);

  // The bodies, on the main thread.
  std::vector<ParamInfo> params_main();
  void set_param_main(std::uint32_t id, float value);
  void prepare_automation_main(std::uint32_t id);
  std::optional<std::vector<std::uint8_t>> state_main();
  std::expected<void, std::string> set_state_main(std::span<const std::uint8_t> bytes);

  // The editor that is open, with the frame it was given.
  struct OpenView {
    Ref<abi::IPlugView> view;
    Ref<PlugFrame> frame;
  };

  void tear_down() noexcept;
  static void close_view(OpenView& open) noexcept;
  // The view's size, at least 200 by 100.
  static Size size_of(abi::IPlugView* view) noexcept;

  Parts parts_;
  bool tear_down_ = true;  // false when the main thread could not run the teardown
  Guarded<OpenView> view_;
  Guarded<std::map<std::uint32_t, Range>> ranges_;
  Guarded<std::map<std::uint32_t, Curve>> curves_;
};

}  // namespace native_engine::plugins::vst3
