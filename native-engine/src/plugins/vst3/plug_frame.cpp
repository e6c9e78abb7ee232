/*
 * Answers what an open editor view asks of its host: other interfaces of the frame, and a new
 * window size. A resize is accepted only from the view set by attach, and not while that view is
 * still handling an earlier one. After detach no view matches, so a frame that the plug-in still
 * holds refuses resizes.
 */
#include "plugins/vst3/plug_frame.hpp"

namespace native_engine::plugins::vst3 {

namespace {
// The largest side a view may ask for; beyond it a request is a plug-in's mistake.
constexpr std::int64_t max_side = 16384;
}  // namespace

struct PlugFrame::Calls {
  static PlugFrame* from(void* self) noexcept { return reinterpret_cast<PlugFrame*>(self); }

  static abi::tresult queryInterface(abi::FUnknown* self, const std::uint8_t* iid, void** obj) noexcept {
    if (!obj) return abi::kInvalidArgument;
    auto* frame = from(self);
    void* face = nullptr;
    // The run loop is a member with its own interface pointer, but it shares the frame's lifetime,
    // so the reference below is counted on the frame for either face.
    if (same_id(iid, abi::kFUnknownIid) || same_id(iid, abi::kIPlugFrameIid)) face = &frame->iface;
    else if (same_id(iid, abi::kIRunLoopIid)) face = frame->run_loop_.run_loop();
    *obj = face;
    if (!face) return abi::kNoInterface;
    HostUnknown<PlugFrame>::addRef(self);
    return abi::kResultOk;
  }

  static abi::tresult resizeView(abi::IPlugFrame* self, abi::IPlugView* view, abi::ViewRect* size) noexcept {
    if (!view || !size) return abi::kInvalidArgument;
    auto* frame = from(self);
    if (view != frame->view_.load(std::memory_order_acquire) || frame->resizing_) return abi::kResultFalse;
    // The sides are widened first, since a right edge of 2147483647 with a left edge of -1 would
    // overflow 32 bits.
    const std::int64_t width = std::int64_t{size->right} - size->left;
    const std::int64_t height = std::int64_t{size->bottom} - size->top;
    if (width <= 0 || height <= 0 || width > max_side || height > max_side) return abi::kInvalidArgument;
    EditorLoop* loop = editor_loop();
    if (!loop || !loop->resize(frame->window_, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)))
      return abi::kResultFalse;
    // The view learns its new size once the window has it; a request made from inside is refused.
    frame->resizing_ = true;
    view->vtbl->onSize(view, size);
    frame->resizing_ = false;
    return abi::kResultOk;
  }

  static constexpr abi::IPlugFrameVtbl table{
      {&queryInterface, &HostUnknown<PlugFrame>::addRef, &HostUnknown<PlugFrame>::release}, &resizeView};
};

PlugFrame::PlugFrame(void* window)
    : iface{&Calls::table}, window_(window), run_loop_(as_unknown(&iface), handlers_) {}

Ref<PlugFrame> PlugFrame::make(void* window) { return make_host<PlugFrame>(window); }

void PlugFrame::detach() noexcept {
  // Resizes are refused first, then the run loop is closed, and only then are the handlers
  // cleared, so that nothing is registered after the clearing.
  view_.store(nullptr, std::memory_order_release);
  run_loop_.close();
  handlers_.clear();
}

}  // namespace native_engine::plugins::vst3
