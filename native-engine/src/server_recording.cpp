// Recording takes: `recordStart` arms the capture into a take, `recordStop` finishes it and keeps
// the 24-bit WAV until a page fetches it as a "TAKE" frame.
#include <chrono>
#include <thread>

#include "server.hpp"
#include "text.hpp"
#include "wire.hpp"

namespace native_engine::server {
namespace {

Handled error(std::string text) { return {std::move(text), false}; }
Handled done() { return {std::nullopt, false}; }

}  // namespace

Handled Shared::start_recording(std::string lane, bool free) {
  std::uint32_t rate = 0;
  {
    auto open = input->info.lock();
    if (!open || !**open) return error("Open the audio input first");
    rate = (**open)->sample_rate;
  }
  stop_recording();
  {
    auto ends = input->ends.lock();
    if (!ends) return error("The engine is not running");
    if (**ends) (**ends)->clear();
  }
  {
    auto writer = input->writer.lock();
    if (!writer) return error("The engine is not running");
    input::TakeWriter take;
    take.name = std::move(lane);
    take.rate = rate;
    take.free = free;
    if (free) take.start = 0.0;
    **writer = std::move(take);
  }
  input->armed->store(true);
  hello_generation->fetch_add(1);
  // The capture rings are drained into the take once the capture is connected.
  return done();
}

void Shared::stop_recording() {
  if (!input->armed->exchange(false)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // buffers still in flight
  std::optional<input::TakeWriter> taken;
  {
    auto writer = input->writer.lock();
    if (!writer) return;
    taken = std::move(**writer);
    (*writer)->reset();
  }
  if (!taken) return;
  // No capture reaches the take yet, so nothing was recorded.
  notify({protocol::ServerMessage::Error{
      text::fill("Nothing was recorded on {}: the transport did not run", taken->name)}});
  hello_generation->fetch_add(1);
}

std::optional<std::vector<std::uint8_t>> Shared::take_file(std::string_view id) {
  std::vector<std::uint8_t> wav;
  {
    auto store = takes.lock();
    if (!store) return std::nullopt;
    auto found = (*store)->find(std::string(id));
    if (found == (*store)->end()) return std::nullopt;
    wav = std::move(found->second);
    (*store)->erase(found);
  }
  wire::Writer header;
  header.begin_object().member("id", id).end_object();
  const auto& head = header.text();
  const auto length = static_cast<std::uint32_t>(head.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(8 + head.size() + wav.size());
  frame.insert(frame.end(), {'T', 'A', 'K', 'E'});
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), wav.begin(), wav.end());
  return frame;
}

}  // namespace native_engine::server
