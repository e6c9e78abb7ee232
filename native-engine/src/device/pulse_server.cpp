/*
 * Takes a one-time inventory of a PulseAudio server on the calling thread. list connects a context
 * and iterates the main loop; once the context is ready, on_state sends three queries, whose
 * callbacks fill the listing in Look and count down its pending answers. The loop ends when none
 * is pending, on a failure or when the time is up, and Look's destructor then releases the
 * connection on every path.
 */
#include "device/pulse_server.hpp"

#include <pulse/pulseaudio.h>

#include <memory>

namespace native_engine::audio::pulse_server {
namespace {

// One look: a plain (not threaded) main loop that this thread iterates until the answers are in
// or the time is up.
struct Look {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  Listing listing;
  int pending = 0;  // answers still awaited
  bool failed = false;

  // The context goes before the loop whose API it was made with. Disconnecting can still call
  // on_state, which is fine while Look's members exist.
  ~Look() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }
};

Device device_of(const char* name, const char* description, const pa_sample_spec& spec) {
  Device device;
  device.name = name ? name : "";
  device.description = description && *description ? description : device.name;
  device.channels = spec.channels;
  device.sample_rate = spec.rate;
  return device;
}

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto& look = *static_cast<Look*>(data);
  if (info) {
    look.listing.default_sink = info->default_sink_name ? info->default_sink_name : "";
    look.listing.default_source = info->default_source_name ? info->default_source_name : "";
  }
  --look.pending;
}

// Runs once per sink with eol at 0, then a last time with eol set and no sink: two sinks make
// three calls, and only the third settles the answer.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto& look = *static_cast<Look*>(data);
  if (eol) {
    --look.pending;
    return;
  }
  if (info) look.listing.sinks.push_back(device_of(info->name, info->description, info->sample_spec));
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto& look = *static_cast<Look*>(data);
  if (eol) {
    --look.pending;
    return;
  }
  if (!info) return;
  auto device = device_of(info->name, info->description, info->sample_spec);
  // A source that monitors no sink carries the invalid index.
  device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  look.listing.sources.push_back(std::move(device));
}

void ask(Look& look, pa_operation* operation) {
  if (!operation) {
    look.failed = true;
    return;
  }
  // Counted before any answer can arrive, since callbacks run only when the loop dispatches.
  // Dropping our reference does not cancel the query.
  ++look.pending;
  pa_operation_unref(operation);
}

void on_state(pa_context* context, void* data) {
  auto& look = *static_cast<Look*>(data);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      ask(look, pa_context_get_server_info(context, &on_server, &look));
      ask(look, pa_context_get_sink_info_list(context, &on_sink, &look));
      ask(look, pa_context_get_source_info_list(context, &on_source, &look));
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      look.failed = true;
      break;
    default:
      break;
  }
}

}  // namespace

std::expected<Listing, std::string> list(std::chrono::milliseconds limit) {
  Look look;
  look.loop = pa_mainloop_new();
  if (!look.loop) return std::unexpected(std::string("no PulseAudio main loop"));
  look.context = pa_context_new(pa_mainloop_get_api(look.loop), "orvalune");
  if (!look.context) return std::unexpected(std::string("no PulseAudio context"));
  pa_context_set_state_callback(look.context, &on_state, &look);
  // Never spawn a server: the engine only looks for one that runs.
  if (pa_context_connect(look.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(std::string(pa_strerror(pa_context_errno(look.context))));
  // Nothing is pending before the connection is ready either; this flag keeps that from passing
  // for a finished look.
  bool asked = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!look.failed) {
    if (pa_context_get_state(look.context) == PA_CONTEXT_READY) asked = true;
    if (asked && look.pending == 0) return std::move(look.listing);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("the PulseAudio server did not answer in time"));
    // The poll waits at most the microseconds left until the one shared deadline, so slow answers
    // cannot add up past it. Callbacks run inside the dispatch, on this thread, hence no locks.
    if (pa_mainloop_prepare(look.loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(look.loop) < 0 ||
        pa_mainloop_dispatch(look.loop) < 0)
      break;
  }
  const int error = pa_context_errno(look.context);
  return std::unexpected(std::string(error ? pa_strerror(error) : "the PulseAudio server went away"));
}

// The result points into `listing` and is valid only while its sources stay unchanged.
const Device* default_capture(const Listing& listing) {
  for (const auto& source : listing.sources)
    if (source.name == listing.default_source && !source.monitor) return &source;
  for (const auto& source : listing.sources)
    if (!source.monitor) return &source;
  return nullptr;
}

}  // namespace native_engine::audio::pulse_server
