// vst3 attributes and messages: the host's IAttributeList (values of four kinds under text keys)
// and IMessage (an ID text and its own attribute list), which plug-ins create through the host
// application to talk between their component and their controller.
//
// Threads: any; each object guards its contents with a lock of its own. Every setter allocates.
// Lifetime: as long as the last reference, the plug-in's or the host's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "plugins/vst3/unknown.hpp"

namespace native_engine::plugins::vst3 {

class AttributeList {
public:
  static constexpr const abi::Tuid& iid = abi::kIAttributeListIid;
  using Value = std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;

  // An empty list with one reference for the caller.
  static Ref<AttributeList> make();
  abi::IAttributeList* list() noexcept { return &iface; }

  AttributeList();

  abi::IAttributeList iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  Guarded<std::map<std::string, Value>> values_;  // keyed by the ID read as UTF-8
};

class Message {
public:
  static constexpr const abi::Tuid& iid = abi::kIMessageIid;

  // A message with an empty ID and a new empty attribute list, one reference for the caller.
  static Ref<Message> make();
  abi::IMessage* message() noexcept { return &iface; }

  Message();

  abi::IMessage iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  Guarded<std::string> id_;
  Ref<AttributeList> attributes_;
};

}  // namespace native_engine::plugins::vst3
