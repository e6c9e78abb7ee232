#include "plugins/vst3/buses.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace native_engine::plugins::vst3 {

namespace {

struct Bus {
  std::uint32_t channels = 0;
  abi::SpeakerArrangement arrangement = 0;
  bool main = false;
  bool default_active = false;  // the plug-in counts on the bus being on from the start
};

std::uint32_t channels_of(abi::SpeakerArrangement arrangement) {
  return static_cast<std::uint32_t>(std::popcount(arrangement));
}

// An arrangement for a channel count, for a plug-in that tells its count but not its speakers.
abi::SpeakerArrangement arrangement_for(std::uint32_t channels) {
  if (channels == 1) return abi::kMono;
  if (channels >= 64) return ~abi::SpeakerArrangement{0};
  return (abi::SpeakerArrangement{1} << channels) - 1;
}

// The buses of one direction as the plug-in declares them. A count past the host's limit is kept
// as it is, so the limit check refuses the plug-in instead of giving it fewer buses.
std::vector<Bus> declared(abi::IComponent* component, abi::IAudioProcessor* processor, std::int32_t direction) {
  const std::int32_t count = component->vtbl->getBusCount(component, abi::kAudio, direction);
  std::vector<Bus> buses;
  for (std::int32_t index = 0; index < std::min<std::int32_t>(count, max_ports + 1); ++index) {
    Bus bus;
    abi::BusInfo info{};
    const bool told = component->vtbl->getBusInfo(component, abi::kAudio, direction, index, &info) == abi::kResultOk;
    abi::SpeakerArrangement arrangement = 0;
    const bool arranged =
        processor->vtbl->getBusArrangement(processor, direction, index, &arrangement) == abi::kResultOk;
    // Whichever the plug-in answers; neither: a stereo bus, which is what hosts assume.
    bus.channels = told ? static_cast<std::uint32_t>(std::max(info.channelCount, 0))
                        : arranged ? channels_of(arrangement) : 2;
    bus.arrangement = arranged ? arrangement : arrangement_for(bus.channels);
    bus.main = told && info.busType == abi::kMain;
    bus.default_active = told && (info.flags & abi::kDefaultActive) != 0;
    buses.push_back(bus);
  }
  return buses;
}

// The first bus of type main; the first bus when none says so.
std::optional<std::size_t> main_of(const std::vector<Bus>& buses) {
  if (buses.empty()) return std::nullopt;
  const auto main = std::find_if(buses.begin(), buses.end(), [](const Bus& bus) { return bus.main; });
  return main == buses.end() ? 0 : static_cast<std::size_t>(main - buses.begin());
}

std::vector<abi::SpeakerArrangement> arrangements(const std::vector<Bus>& buses,
                                                   std::optional<std::size_t> stereo_main) {
  std::vector<abi::SpeakerArrangement> answer;
  for (const Bus& bus : buses) answer.push_back(bus.arrangement);
  if (stereo_main) answer[*stereo_main] = abi::kStereo;
  return answer;
}

abi::tresult propose(abi::IAudioProcessor* processor, std::vector<abi::SpeakerArrangement>& in,
                     std::vector<abi::SpeakerArrangement>& out) {
  return processor->vtbl->setBusArrangements(processor, in.empty() ? nullptr : in.data(),
                                             static_cast<std::int32_t>(in.size()), out.empty() ? nullptr : out.data(),
                                             static_cast<std::int32_t>(out.size()));
}

// What the plug-in settled on: the larger of the counts its bus info and its arrangement give, so
// that no call ever gets fewer channels than either says.
PortLayout settled(abi::IComponent* component, abi::IAudioProcessor* processor, std::int32_t direction,
                   const std::vector<Bus>& buses, std::optional<std::size_t> main) {
  PortLayout layout;
  layout.main = main;
  for (std::size_t index = 0; index < buses.size(); ++index) {
    const auto i = static_cast<std::int32_t>(index);
    std::uint32_t channels = 0;
    bool known = false;
    abi::BusInfo info{};
    if (component->vtbl->getBusInfo(component, abi::kAudio, direction, i, &info) == abi::kResultOk) {
      channels = static_cast<std::uint32_t>(std::max(info.channelCount, 0));
      known = true;
    }
    abi::SpeakerArrangement arrangement = 0;
    if (processor->vtbl->getBusArrangement(processor, direction, i, &arrangement) == abi::kResultOk) {
      channels = std::max(channels, channels_of(arrangement));
      known = true;
    }
    layout.channels.push_back(known ? channels : buses[index].channels);
  }
  return layout;
}

// Switches on the lane's bus and every bus the plug-in declares active by default: a bus left off
// is one a plug-in processes as having no channels, so a side-chain input it relies on would turn
// an effect silent. Only the lane's bus carries the lane; the others get silence.
void activate_buses(abi::IComponent* component, const std::vector<Bus>& buses, std::optional<std::size_t> lane,
                    std::int32_t direction) {
  for (std::size_t index = 0; index < buses.size(); ++index)
    if (index == lane || buses[index].default_active)
      component->vtbl->activateBus(component, abi::kAudio, direction, static_cast<std::int32_t>(index), 1);
}

// The first event input (the notes), and every event bus the plug-in declares active by default.
void activate_event_buses(abi::IComponent* component) {
  for (const std::int32_t direction : {abi::kInput, abi::kOutput}) {
    const std::int32_t count =
        std::min<std::int32_t>(component->vtbl->getBusCount(component, abi::kEvent, direction), max_ports);
    for (std::int32_t index = 0; index < count; ++index) {
      abi::BusInfo info{};
      const bool on_by_default =
          component->vtbl->getBusInfo(component, abi::kEvent, direction, index, &info) == abi::kResultOk &&
          (info.flags & abi::kDefaultActive) != 0;
      if ((direction == abi::kInput && index == 0) || on_by_default)
        component->vtbl->activateBus(component, abi::kEvent, direction, index, 1);
    }
  }
}

}  // namespace

std::expected<Buses, std::string> settle_buses(abi::IComponent* component, abi::IAudioProcessor* processor,
                                               bool instrument, std::string_view id) {
  const auto ins = declared(component, processor, abi::kInput);
  const auto outs = declared(component, processor, abi::kOutput);
  const auto main_in = main_of(ins);
  const auto main_out = main_of(outs);
  Buses buses;
  for (const Bus& bus : ins) buses.inputs.channels.push_back(bus.channels);
  for (const Bus& bus : outs) buses.outputs.channels.push_back(bus.channels);
  if (auto fits = check_layouts(buses.inputs, buses.outputs, id); !fits) return std::unexpected(fits.error());

  // Stereo main buses first, as the lane is stereo; a plug-in that refuses them keeps its own.
  auto wanted_in = arrangements(ins, main_in);
  auto wanted_out = arrangements(outs, main_out);
  if (propose(processor, wanted_in, wanted_out) != abi::kResultOk) {
    auto own_in = arrangements(ins, std::nullopt);
    auto own_out = arrangements(outs, std::nullopt);
    if (own_in != wanted_in || own_out != wanted_out) (void)propose(processor, own_in, own_out);
  }
  buses.inputs = settled(component, processor, abi::kInput, ins, main_in);
  buses.outputs = settled(component, processor, abi::kOutput, outs, main_out);
  if (auto fits = check_layouts(buses.inputs, buses.outputs, id); !fits) return std::unexpected(fits.error());

  activate_buses(component, outs, main_out, abi::kOutput);
  activate_buses(component, ins, instrument ? std::nullopt : main_in, abi::kInput);
  activate_event_buses(component);
  return buses;
}

}  // namespace native_engine::plugins::vst3
