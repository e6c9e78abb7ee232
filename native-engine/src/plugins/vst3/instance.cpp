#include "plugins/vst3/instance.hpp"

#include <algorithm>

#include "plugins/editor_loop.hpp"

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
  // The component goes after its processor and controller: plug-ins made with frameworks make
  // each of them an object the component owns, and count on none being held when it goes. The
  // view is already gone.
  parts_.processor.reset();
  parts_.controller.reset();
  parts_.component.reset();
  parts_.host.reset();
  parts_.handler.reset();
  parts_.module.reset();
  parts_.param_changes.reset();
}

void Instance::tear_down() noexcept {
  if (auto open = view_.lock()) close_view(**open);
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
  // A terminated plug-in's handlers are never run again, whoever still holds the context.
  parts_.host->handlers().clear();
}

void Instance::close_view(OpenView& open) noexcept {
  if (!open.view) return;
  auto* view = open.view.get();
  view->vtbl->removed(view);
  // What the view left registered goes with it; then its frame is taken back.
  open.frame->detach();
  view->vtbl->setFrame(view, nullptr);
  open.view.reset();
  open.frame.reset();
}

std::optional<PluginControl::Size> Instance::embed_view(void* window) {
  auto* controller = parts_.controller.get();
  if (!controller) return std::nullopt;
  Size size;
  {
    auto open = view_.lock();
    if (!open) return std::nullopt;
    close_view(**open);
    auto made = Ref<abi::IPlugView>::adopt(controller->vtbl->createView(controller, "editor"));
    if (!made) return std::nullopt;
    auto* view = made.get();
    if (view->vtbl->isPlatformTypeSupported(view, abi::kPlatformTypeX11EmbedWindowID) != abi::kResultOk)
      return std::nullopt;
    // The frame comes first: inside attached the editor asks it for the run loop and for its size.
    auto frame = PlugFrame::make(window);
    frame->attach(view);
    view->vtbl->setFrame(view, frame->frame());
    if (view->vtbl->attached(view, window, abi::kPlatformTypeX11EmbedWindowID) != abi::kResultOk) {
      frame->detach();
      view->vtbl->setFrame(view, nullptr);
      return std::nullopt;
    }
    size = size_of(view);
    **open = OpenView{std::move(made), std::move(frame)};
  }
  // As the embedding side: the editor's window hears that it is embedded, and what the editor
  // registered runs once, so it can take the notice and draw before the loop comes round.
  notify_embedded(window);
  Ref<PlugFrame> frame;  // references of its own: no lock is held while the plug-in runs
  Ref<abi::IPlugView> view;
  if (auto open = view_.lock(); open && (*open)->frame) {
    frame = Ref<PlugFrame>::share((*open)->frame.get());
    view = Ref<abi::IPlugView>::share((*open)->view.get());
  }
  if (frame) frame->handlers().run_each_once();
  parts_.host->handlers().run_each_once();
  // The size it has now: an editor that asked for another one in that first run has it.
  return view ? size_of(view.get()) : size;
}

PluginControl::Size Instance::size_of(abi::IPlugView* view) noexcept {
  abi::ViewRect rect{};
  view->vtbl->getSize(view, &rect);  // its answer changes nothing: an unwritten rect is 0 by 0
  // Differences in 64 bits: a plug-in's extreme corners must not overflow.
  return Size{static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{rect.right} - rect.left, 200, UINT32_MAX)),
              static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{rect.bottom} - rect.top, 100, UINT32_MAX))};
}

void Instance::release_view() {
  if (auto open = view_.lock()) close_view(**open);
}

}  // namespace native_engine::plugins::vst3
