#include "plugins/vst3/instance.hpp"

#include <algorithm>

namespace native_engine::plugins::vst3 {

namespace {

// Both objects' connection points, when both have one.
std::optional<std::pair<Ref<abi::IConnectionPoint>, Ref<abi::IConnectionPoint>>> connection_points(
    abi::IComponent* component, abi::IEditController* controller) {
  auto of_component = query<abi::IConnectionPoint>(component, abi::kIConnectionPointIid);
  auto of_controller = query<abi::IConnectionPoint>(controller, abi::kIConnectionPointIid);
  if (!of_component || !of_controller) return std::nullopt;
  return std::pair{std::move(of_component), std::move(of_controller)};
}

}  // namespace

Instance::Instance(Parts parts) : parts_(std::move(parts)) {}

std::shared_ptr<Instance> Instance::make(Parts parts) {
  return std::shared_ptr<Instance>(new Instance(std::move(parts)), [](Instance* last) {
    if (on_main([last] { delete last; })) return;
    // The program is quitting: no plug-in call any more, only our references go.
    last->tear_down_ = false;
    delete last;
  });
}

Instance::~Instance() {
  if (tear_down_) tear_down();
  // Released in this order; the view is already gone.
  parts_.component.reset();
  parts_.processor.reset();
  parts_.controller.reset();
  parts_.host.reset();
  parts_.handler.reset();
  parts_.module.reset();
  parts_.param_changes.reset();
}

void Instance::tear_down() noexcept {
  if (auto view = view_.lock()) close_view(**view);
  auto* component = parts_.component.get();
  component->vtbl->setActive(component, 0);
  if (auto* controller = parts_.controller.get(); controller && parts_.separate) {
    if (auto points = connection_points(component, controller)) {
      auto& [of_component, of_controller] = *points;
      of_component->vtbl->disconnect(of_component.get(), of_controller.get());
      of_controller->vtbl->disconnect(of_controller.get(), of_component.get());
    }
    controller->vtbl->base.terminate(as_unknown(controller));
  }
  component->vtbl->base.terminate(as_unknown(component));
}

void Instance::close_view(Ref<abi::IPlugView>& view) noexcept {
  if (!view) return;
  view->vtbl->removed(view.get());
  view.reset();
}

std::optional<PluginControl::Size> Instance::embed_view(void* window) {
  auto* controller = parts_.controller.get();
  if (!controller) return std::nullopt;
  auto view = view_.lock();
  if (!view) return std::nullopt;
  close_view(**view);
  auto made = Ref<abi::IPlugView>::adopt(controller->vtbl->createView(controller, "editor"));
  if (!made) return std::nullopt;
  if (made->vtbl->isPlatformTypeSupported(made.get(), abi::kPlatformTypeX11EmbedWindowID) != abi::kResultOk ||
      made->vtbl->attached(made.get(), window, abi::kPlatformTypeX11EmbedWindowID) != abi::kResultOk)
    return std::nullopt;
  abi::ViewRect rect{};
  made->vtbl->getSize(made.get(), &rect);
  // Differences in 64 bits: a plug-in's extreme corners must not overflow.
  const auto width = std::clamp<std::int64_t>(std::int64_t{rect.right} - rect.left, 200, UINT32_MAX);
  const auto height = std::clamp<std::int64_t>(std::int64_t{rect.bottom} - rect.top, 100, UINT32_MAX);
  **view = std::move(made);
  return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

void Instance::release_view() {
  if (auto view = view_.lock()) close_view(**view);
}

}  // namespace native_engine::plugins::vst3
