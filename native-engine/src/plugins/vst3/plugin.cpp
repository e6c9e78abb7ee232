/*
 * Creates a plug-in from a registered class and runs it block by block. load creates and
 * initializes the component, finds its controller, settles the buses, sets up processing and
 * switches the component on; a missing controller is accepted, while a failure in the other steps
 * returns an error. On the audio thread, notes are queued between blocks, and process hands them
 * over together with the parameter changes waiting in the ring. Processing is turned on by the
 * first block and off again by the destructor.
 */
#include "plugins/vst3/plugin.hpp"

#include <algorithm>
#include <cstring>

#include "plugins/vst3/discovery.hpp"
#include "plugins/vst3/memory_stream.hpp"
#include "plugins/vst3/texts.hpp"
#include "base/text.hpp"

namespace native_engine::plugins::vst3 {

// Carries the finished parts from load to the constructor, so that no Vst3Plugin exists until the
// last step that can fail has passed.
struct Vst3Plugin::Made {
  std::shared_ptr<Instance> instance;
  PluginInfo info;
  RingConsumer<ParamChange> param_changes;
  Buses buses;
  bool instrument = false;
};

namespace {

// The id's class, while its bundle is still installed: a bundle removed since the scan that
// registered it counts as unknown, unless its module is loaded already (it stays usable).
std::optional<ClassEntry> registered(const std::string& id) {
  auto locked = registry().lock();
  if (!locked) return std::nullopt;
  auto found = (*locked)->ids.find(id);
  if (found == (*locked)->ids.end()) return std::nullopt;
  std::error_code ignored;
  const auto& bundle = found->second.bundle;
  // The disk is asked only about bundles that are not loaded, and an error while asking counts as
  // a bundle that is gone.
  if (!(*locked)->modules.contains(bundle.string()) && !std::filesystem::exists(bundle, ignored)) return std::nullopt;
  // This returns a copy, as the entry in the map may change once the lock is released.
  return found->second;
}

// The controller of a component, without failing the load: the component itself, or the class it
// names, created and initialized; none when any step fails.
Ref<abi::IEditController> find_controller(abi::IComponent* component, abi::IPluginFactory* factory,
                                          HostApplication& host, bool& separate) {
  // It turns true only after a second object has been created and initialized, so it never
  // describes a controller that was given up on the way. Instance uses it to decide whether the
  // controller has a state of its own to save.
  separate = false;
  // A component that is also its own controller is found here. It must not be initialized a second
  // time or connected to itself, so the steps below are skipped.
  if (auto own = query<abi::IEditController>(component, abi::kIEditControllerIid)) return own;
  abi::Tuid cid{};
  if (component->vtbl->getControllerClassId(component, cid.data()) != abi::kResultOk) return {};
  void* made = nullptr;
  if (factory->vtbl->createInstance(factory, reinterpret_cast<const char*>(cid.data()),
                                    reinterpret_cast<const char*>(abi::kIEditControllerIid.data()), &made) != abi::kResultOk ||
      !made)
    return {};
  auto controller = Ref<abi::IEditController>::adopt(static_cast<abi::IEditController*>(made));
  if (controller->vtbl->base.initialize(as_unknown(controller.get()), host.context()) != abi::kResultOk) return {};
  separate = true;
  // Two separate halves exchange private messages through these interfaces. They are joined only
  // if both offer one, and in both directions, since each side has to know its peer.
  auto of_component = query<abi::IConnectionPoint>(component, abi::kIConnectionPointIid);
  auto of_controller = query<abi::IConnectionPoint>(controller.get(), abi::kIConnectionPointIid);
  if (of_component && of_controller) {
    of_component->vtbl->connect(of_component.get(), of_controller.get());
    of_controller->vtbl->connect(of_controller.get(), of_component.get());
  }
  return controller;
}

// Brings a new controller in line with the values the component starts with. A component that
// cannot save its state is left alone, and the load goes on.
void share_component_state(abi::IComponent* component, abi::IEditController* controller) {
  auto saved = MemoryStream::make();
  if (component->vtbl->getState(component, saved->stream()) != abi::kResultOk) return;
  // The first stream stands at its end after the writing; the copy starts at 0, where the
  // controller has to begin reading.
  auto copy = MemoryStream::make(saved->bytes());
  controller->vtbl->setComponentState(controller, copy->stream());
}

abi::Event note_event(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset) {
  abi::Event event{};
  // The limit is applied while the offset is still unsigned, so a huge one becomes the last frame
  // of the largest block and not a negative number.
  event.sampleOffset = static_cast<std::int32_t>(std::min(offset, static_cast<std::uint32_t>(kMaxBlock - 1)));
  // Velocity 0 means note off, as in MIDI. Otherwise 1 to 127 is scaled to at most 1.0, so 64
  // gives about 0.504. The note ID of -1 means none, which leaves the plug-in to match the off to
  // its on by channel and key.
  if (velocity > 0) {
    event.type = abi::kNoteOnEvent;
    event.noteOn = {0, key, 0.0f, static_cast<float>(velocity) / 127.0f, 0, -1};
  } else {
    event.type = abi::kNoteOffEvent;
    event.noteOff = {0, key, 0.0f, -1, 0.0f};
  }
  return event;
}

}  // namespace

std::expected<std::unique_ptr<Vst3Plugin>, std::string> Vst3Plugin::load(std::string_view id_text,
                                                                         std::uint32_t sample_rate) {
  const std::string id(id_text);
  auto entry = registered(id);
  // A miss costs one scan and one more lookup; an id that is still unknown after that is an error.
  if (!entry) {
    (void)scan();  // the class may have been installed since the last scan
    entry = registered(id);
  }
  if (!entry) return std::unexpected(text::fill("The plugin {} is not installed on this computer", id));

  auto module = load_module(entry->bundle);
  if (!module) return std::unexpected(module.error());
  auto* factory = (*module)->factory();
  auto host = HostApplication::make();

  void* made = nullptr;
  if (factory->vtbl->createInstance(factory, reinterpret_cast<const char*>(entry->cid.data()),
                                    reinterpret_cast<const char*>(abi::kIComponentIid.data()), &made) != abi::kResultOk)
    return std::unexpected(text::fill("{} could not be created", id));
  if (!made) return std::unexpected(std::string("No component"));
  auto component = Ref<abi::IComponent>::adopt(static_cast<abi::IComponent*>(made));
  if (component->vtbl->base.initialize(as_unknown(component.get()), host->context()) != abi::kResultOk)
    return std::unexpected(text::fill("{} would not start", id));
  // Audio processing is a separate interface of the same object, and a component without it is of
  // no use here.
  auto processor = query<abi::IAudioProcessor>(component.get(), abi::kIAudioProcessorIid);
  if (!processor) return std::unexpected(std::string("The plugin makes no sound"));

  bool separate = false;
  auto controller = find_controller(component.get(), factory, *host.get(), separate);

  // One ring serves both sources of changes: its writing end is shared by the component handler
  // and the Instance, and its reading end goes to the audio thread.
  auto [param_changes, ring_reader] = make_param_changes();
  Ref<ComponentHandler> handler;
  if (controller) {
    handler = ComponentHandler::make(param_changes);
    // The handler is set before the state is shared, so an edit that the controller reports while
    // it takes the state already has a ring to go to.
    controller->vtbl->setComponentHandler(controller.get(), handler->handler());
    share_component_state(component.get(), controller.get());
  }

  auto* c = component.get();
  // Bus arrangements can be changed only while the component is inactive, so this has to come
  // before setActive.
  auto buses = settle_buses(c, processor.get(), entry->instrument, id);
  if (!buses) return std::unexpected(buses.error());

  // kMaxBlock is a promise to the plug-in, which may size its buffers by it; process keeps it by
  // cutting each block to that length.
  abi::ProcessSetup setup{abi::kRealtime, abi::kSample32, static_cast<std::int32_t>(kMaxBlock),
                          static_cast<double>(sample_rate)};
  if (processor->vtbl->setupProcessing(processor.get(), &setup) != abi::kResultOk)
    return std::unexpected(text::fill("{} would not run at {} Hz", id, sample_rate));
  // The component is switched on last, because the setup must be given while it is inactive.
  if (c->vtbl->setActive(c, 1) != abi::kResultOk) return std::unexpected(text::fill("{} would not switch on", id));

  Made parts;
  parts.instrument = entry->instrument;
  parts.buses = std::move(*buses);
  parts.param_changes = std::move(ring_reader);
  // The name comes from the factory's class list, and the id stands in for it when no name is
  // found.
  parts.info = PluginInfo{id, scan_name(id).value_or(id), "", entry->instrument ? "instrument" : "effect", "vst3"};
  // The Instance takes over the module as well, which keeps the plug-in's code available while its
  // objects exist.
  parts.instance = Instance::make(Instance::Parts{std::move(component), std::move(processor), std::move(controller),
                                                 std::move(host), std::move(handler), std::move(*module),
                                                 std::move(param_changes), separate});
  return std::make_unique<Vst3Plugin>(std::move(parts));
}

// The record lists get one entry per port here, so that the audio thread only overwrites them and
// never allocates for them.
Vst3Plugin::Vst3Plugin(Made made)
    : instance_(std::move(made.instance)),
      info_(std::move(made.info)),
      events_(EventList::make()),
      changes_(ParameterChanges::make()),
      out_events_(EventList::make_output()),
      out_changes_(ParameterChanges::make_output()),
      param_changes_(std::move(made.param_changes)),
      inputs_(made.buses.inputs),
      outputs_(made.buses.outputs),
      input_records_(inputs_.ports()),
      output_records_(outputs_.ports()),
      instrument_(made.instrument) {}

Vst3Plugin::~Vst3Plugin() {
  // A plug-in that never ran a block was never told to start processing, so it is not told to
  // stop.
  if (started_) instance_->processor()->vtbl->setProcessing(instance_->processor(), 0);
  // The instance goes first, as the first field; the block lists outlive its teardown.
  instance_.reset();
}

// Audio thread.
void Vst3Plugin::process(std::span<float> left, std::span<float> right) {
  // The block is as long as the shorter channel and never longer than the size announced in
  // setupProcessing.
  const auto n = std::min({left.size(), right.size(), kMaxBlock});
  auto* processor = instance_->processor();
  // Processing is switched on with the first block and not in load, so the call comes from the
  // audio thread.
  if (!started_) {
    processor->vtbl->setProcessing(processor, 1);
    started_ = true;
  }
  // Changes and outputs from the last block are dropped first. The input events are not cleared
  // here, because note() has been filling them for this very block.
  changes_->clear_rt();
  out_changes_->clear_rt();
  out_events_->clear_rt();
  while (auto change = param_changes_.try_pop()) (void)changes_->try_add_rt(change->id, change->value);

  // An instrument's inputs, and every input but an effect's main one, are silent.
  if (instrument_)
    inputs_.silence_rt(n);
  else
    inputs_.feed_rt(left.first(n), right.first(n));
  // The records are rebuilt for each block, since the plug-in may write to them, for instance to
  // set silence flags.
  point_rt(input_records_, inputs_);
  point_rt(output_records_, outputs_);
  // A side without buses is passed as a null list with a count of 0. The last pointer is the
  // process context; being null, it gives the plug-in no tempo or transport position.
  abi::ProcessData data{abi::kRealtime,
                        abi::kSample32,
                        static_cast<std::int32_t>(n),
                        static_cast<std::int32_t>(input_records_.size()),
                        static_cast<std::int32_t>(output_records_.size()),
                        input_records_.empty() ? nullptr : input_records_.data(),
                        output_records_.empty() ? nullptr : output_records_.data(),
                        changes_->changes(),
                        out_changes_->changes(),
                        events_->list(),
                        out_events_->list(),
                        nullptr};
  processor->vtbl->process(processor, &data);
  // The events are cleared only after the plug-in has seen them, so none is played twice and the
  // list is free for the next block's notes.
  events_->clear_rt();

  // Only the main output reaches the lane; a plug-in without one leaves the block as it was.
  (void)outputs_.take_main_rt(left.first(n), right.first(n));
}

void Vst3Plugin::point_rt(std::vector<abi::AudioBusBuffers>& records, PortBuffers& buffers) noexcept {
  // The 0 between the channel count and the channel list resets the silence flags, marking no
  // channel as silent.
  for (std::size_t port = 0; port < records.size(); ++port)
    records[port] = abi::AudioBusBuffers{static_cast<std::int32_t>(buffers.channels(port)), 0,
                                         buffers.channel_list(port)};
}

// Audio thread.
void Vst3Plugin::note(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset) {
  queue_rt(note_event(key, velocity, offset));
}

// Audio thread.
void Vst3Plugin::all_notes_off() {
  // Nothing records which keys are sounding, so each of the 128 gets a note off at the start of
  // the next block.
  for (int key = 0; key < 128; ++key) queue_rt(note_event(static_cast<std::uint8_t>(key), 0, 0));
}

}  // namespace native_engine::plugins::vst3
