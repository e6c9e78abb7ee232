// Test support: a MIDI port layer held in memory. Each input has a name (none: unreadable) and a
// number of connections it takes at once (0: another program holds it, 1: one program at a time,
// 2: it shares); `play` calls the callbacks of its open connections. Outputs record what is sent
// to them. Every call is counted so tests can tell what the engine tried.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/midi_ports.hpp"

namespace test_support {

// Tests arrange the ports through the add, remove and set methods, while the engine lists and
// opens them through the overridden ones. An opened input registers its callback on the shared
// input record, where `play` finds it until the connection is destroyed. Opened outputs, real or
// virtual, append to one common message list. Port state is guarded by `lock_` and the message
// list by `sent_lock_`, so sending never waits for a running callback. The fake must outlive its
// input connections, whose destructor locks it, but not its outputs.
class FakeMidiPorts : public native_engine::midi_ports::PortLayer {
public:
  struct Input {
    std::optional<std::string> name;
    int takes = 2;
    // Equals the size of `callbacks`: opening and closing change both under the same lock.
    int open = 0;
    int attempts = 0;
    std::vector<std::pair<native_engine::midi_ports::InputCallback, void*>> callbacks{};
  };
  struct Output {
    std::optional<std::string> name;
    bool opens = true;
  };

  void add_input(std::optional<std::string> name, int takes) {
    std::lock_guard guard(lock_);
    inputs_.push_back(std::make_shared<Input>(Input{std::move(name), takes}));
  }
  // Inputs after the removed one move down an index. Connections already open keep the record
  // alive and can still close, but `play` no longer reaches them.
  void remove_input(const std::string& name) {
    std::lock_guard guard(lock_);
    std::erase_if(inputs_, [&](const auto& input) { return input->name == name; });
  }
  // Affects later opens; connections beyond a lowered number stay open.
  void set_takes(const std::string& name, int takes) {
    std::lock_guard guard(lock_);
    for (auto& input : inputs_)
      if (input->name == name) input->takes = takes;
  }
  // Open attempts on the input at `index` so far.
  int attempts(std::size_t index) {
    std::lock_guard guard(lock_);
    return inputs_.at(index)->attempts;
  }
  int open_count(std::size_t index) {
    std::lock_guard guard(lock_);
    return inputs_.at(index)->open;
  }
  // Sends a message from the input at `index` to each open connection's callback.
  void play(std::size_t index, std::vector<std::uint8_t> bytes) {
    std::lock_guard guard(lock_);
    for (auto [callback, data] : inputs_.at(index)->callbacks) callback(bytes, data);
  }

  void add_output(std::optional<std::string> name, bool opens = true) {
    std::lock_guard guard(lock_);
    outputs_.push_back({std::move(name), opens});
  }
  // Outputs opened earlier go on recording, since they hold the message list themselves.
  void remove_outputs() {
    std::lock_guard guard(lock_);
    outputs_.clear();
  }
  // While set, both listings fail as a layer that cannot reach its server does.
  void set_listing_fails(bool fails) {
    std::lock_guard guard(lock_);
    listing_fails_ = fails;
  }
  void set_virtual_opens(bool opens) {
    std::lock_guard guard(lock_);
    virtual_opens_ = opens;
  }
  // Everything sent to any output, one message each, and the connection names used.
  std::vector<std::vector<std::uint8_t>> sent() {
    std::lock_guard guard(*sent_lock_);
    return *sent_;
  }
  std::vector<std::string> opened_outputs() {
    std::lock_guard guard(lock_);
    return opened_outputs_;
  }

  native_engine::midi_ports::Listing inputs() override {
    std::lock_guard guard(lock_);
    if (listing_fails_) return std::unexpected(std::string("the server did not answer"));
    std::vector<std::optional<std::string>> names;
    // An unreadable name keeps its place as an empty entry, so positions match the indexes used to
    // open.
    for (const auto& input : inputs_) names.push_back(input->name);
    return names;
  }

  std::expected<std::unique_ptr<native_engine::midi_ports::InputConnection>, std::string> open_input(
      const native_engine::midi_ports::Port& port, const std::string&, native_engine::midi_ports::InputCallback callback,
      void* data) override {
    std::lock_guard guard(lock_);
    std::shared_ptr<Input> input;
    // Index and name must both match, so a stale listing is refused: with A and B listed, removing
    // A puts B at 0, and opening B at index 1 gives "gone". An input without a name never matches.
    if (port.index < inputs_.size() && inputs_[port.index]->name == port.name) input = inputs_[port.index];
    if (!input) return std::unexpected(std::string("gone"));
    // Counted before the limit is checked, so refusals count too: with `takes` 1, two opens held
    // together give 2 attempts and 1 open. A "gone" port counts nothing.
    ++input->attempts;
    if (input->open >= input->takes) return std::unexpected(std::string("the device is in use"));
    ++input->open;
    input->callbacks.emplace_back(callback, data);
    return std::make_unique<Connection>(this, input, callback, data);
  }

  native_engine::midi_ports::Listing outputs() override {
    std::lock_guard guard(lock_);
    if (listing_fails_) return std::unexpected(std::string("the server did not answer"));
    std::vector<std::optional<std::string>> names;
    for (const auto& output : outputs_) names.push_back(output.name);
    return names;
  }

  std::expected<std::unique_ptr<native_engine::midi_ports::MidiOutput>, std::string> open_output(
      const native_engine::midi_ports::Port& port, const std::string& client) override {
    std::lock_guard guard(lock_);
    // The index alone decides here; the name recorded below is the one the caller passed.
    if (port.index >= outputs_.size() || !outputs_[port.index].opens) return std::unexpected(std::string("no"));
    opened_outputs_.push_back(port.name + " as " + client);
    return std::make_unique<Sink>(sent_, sent_lock_);
  }

  std::expected<std::unique_ptr<native_engine::midi_ports::MidiOutput>, std::string> open_virtual_output(
      const std::string& name, const std::string& client) override {
    std::lock_guard guard(lock_);
    // Virtual outputs do not depend on `outputs_` and never appear in its listing.
    if (!virtual_opens_) return std::unexpected(std::string("no server"));
    opened_outputs_.push_back("virtual " + name + " as " + client);
    return std::make_unique<Sink>(sent_, sent_lock_);
  }

private:
  class Connection : public native_engine::midi_ports::InputConnection {
  public:
    Connection(FakeMidiPorts* ports, std::shared_ptr<Input> input, native_engine::midi_ports::InputCallback callback,
               void* data)
        : ports_(ports), input_(std::move(input)), callback_(callback), data_(data) {}
    ~Connection() override {
      std::lock_guard guard(ports_->lock_);
      --input_->open;
      auto& callbacks = input_->callbacks;
      // The pair is present because `open_input` added it. If two connections share callback and
      // data, this erases one equal entry and leaves the other.
      callbacks.erase(std::find(callbacks.begin(), callbacks.end(), std::pair{callback_, data_}));
    }

  private:
    FakeMidiPorts* ports_;
    std::shared_ptr<Input> input_;
    native_engine::midi_ports::InputCallback callback_;
    void* data_;
  };

  class Sink : public native_engine::midi_ports::MidiOutput {
  public:
    Sink(std::shared_ptr<std::vector<std::vector<std::uint8_t>>> sent, std::shared_ptr<std::mutex> lock)
        : sent_(std::move(sent)), lock_(std::move(lock)) {}
    void send(std::span<const std::uint8_t> bytes) override {
      std::lock_guard guard(*lock_);
      sent_->emplace_back(bytes.begin(), bytes.end());
    }

  private:
    std::shared_ptr<std::vector<std::vector<std::uint8_t>>> sent_;
    std::shared_ptr<std::mutex> lock_;
  };

  std::mutex lock_;
  std::vector<std::shared_ptr<Input>> inputs_;
  std::vector<Output> outputs_;
  bool virtual_opens_ = true;
  bool listing_fails_ = false;
  std::vector<std::string> opened_outputs_;
  // Shared with each sink, together with its lock, so a sink can still send after the fake is
  // gone.
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> sent_ = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  std::shared_ptr<std::mutex> sent_lock_ = std::make_shared<std::mutex>();
};

}  // namespace test_support
