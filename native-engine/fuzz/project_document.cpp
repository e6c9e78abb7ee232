// Runs a page's setProject text the way the engine takes it: the message is read, each lane's
// notes become its event list, the document is compared with itself for a notes-only update, and
// a player is built at the output rate (with two clips in the library and a small SoundFont for
// "gm" lanes) and played for a few blocks from the start and after a seek. Nothing may crash, and
// a document compared with itself must differ nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "project/document/project_diff.hpp"
#include "project/player/project_player.hpp"
#include "protocol/protocol.hpp"
#include "soundfont_bank.hpp"

namespace project = native_engine::project;
namespace media = native_engine::media;
using native_engine::protocol::ClientMessage;

namespace {

constexpr std::uint32_t rate = 48000;

const media::MediaLibrary& library() {
  static const auto made = [] {
    auto clips = std::make_unique<media::MediaLibrary>();
    media::ClipAudio ints{media::I16(2 * 4800, 1000), 4800, 44100, true};
    clips->begin("clip");
    clips->finish("clip", std::move(ints));
    media::ClipAudio floats{media::F32(2 * 1000, 0.25f), 1000, 96000, false};
    clips->begin("float");
    clips->finish("float", std::move(floats));
    return clips;
  }();
  return *made;
}

std::shared_ptr<const keldra::SoundFont> bank() {
  static const auto made = []() -> std::shared_ptr<const keldra::SoundFont> {
    std::ifstream in(ORVALUNE_SOURCE_DIR "/native-engine/keldra/fuzz/corpus/soundfont_reader/tiny.sf2", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    keldra::BinaryReader reader(bytes);
    auto read = keldra::SoundFont::create(reader);
    if (!read) std::abort();  // the checked-in bank must read
    return std::make_shared<const keldra::SoundFont>(std::move(*read));
  }();
  return made;
}

// Plays with the live instruments' block and the monitored input routed in, as the output does.
void play(project::ProjectPlayer& player, double from, int blocks) {
  static const std::vector<float> input(2 * 512, 0.125f);
  std::vector<float> out(2 * 512);
  player.start(from);
  for (int block = 0; block < blocks; ++block)
    player.render(out, 2, from + block * 512.0 / rate, rate, 1.0f, true, input, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = ClientMessage::from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto* set = std::get_if<ClientMessage::SetProject>(&message->kind);
  if (!set) return 0;
  const project::ProjectSpec& document = set->project;

  for (const auto& lane : document.lanes) (void)project::note_events(lane.notes);
  const auto changes = project::notes_only_changes(document, document);
  if (!changes || !changes->empty()) std::abort();

  project::Routing routing;
  if (!document.lanes.empty()) routing = {document.lanes.front().id, document.lanes.back().id};
  auto player = project::ProjectPlayer::build(document, library(), bank(), rate, routing);
  play(player, 0.0, 4);
  play(player, 1.5, 2);
  player.stop();
  return 0;
}
