/*
 * Gives plug-ins a host-made attribute list and message through VST 3 function tables. Each table
 * function gets the interface pointer, casts it back to the owning object and works on that
 * object's locked data. The setters and getters of the list share `set` and `get`, which handle
 * ids, locking and result codes, while small lambdas convert the values. A message carries its own
 * list, made together with it. Exceptions from allocation are caught inside, since the table
 * functions are noexcept and a throw would end the process.
 */
#include "plugins/vst3/attributes.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace native_engine::plugins::vst3 {

struct AttributeList::Calls {
  // The cast holds only while the interface struct sits at the very start of the object.
  static AttributeList* from(abi::IAttributeList* self) noexcept { return reinterpret_cast<AttributeList*>(self); }

  // Stores the value under the id; a broken lock drops it and still answers kResultOk.
  static abi::tresult set(abi::IAttributeList* self, const char* id, auto make_value) noexcept {
    if (!id) return abi::kInvalidArgument;
    try {
      // `get` repairs its id the same way, so an id that is not valid UTF-8 still finds the value
      // stored under it.
      auto key = text::repair_utf8(id);
      // Built before the lock is taken, so copying a long string or blob does not hold up other
      // callers.
      Value value = make_value();
      // One id holds one value of any kind: setInt and then setFloat on the same id leaves only
      // the float, and getInt then answers kResultFalse.
      if (auto values = from(self)->values_.lock()) (**values)[std::move(key)] = std::move(value);
    } catch (...) {
      return abi::kResultFalse;  // out of memory: the list unchanged
    }
    return abi::kResultOk;
  }

  // The value under the id when it holds kind T; none for a null id, a missing id, another kind
  // or a broken lock. Runs `use` under the lock.
  template <class T>
  static abi::tresult get(abi::IAttributeList* self, const char* id, auto use) noexcept {
    if (!id) return abi::kResultFalse;
    try {
      auto values = from(self)->values_.lock();
      if (!values) return abi::kResultFalse;
      auto found = (*values)->find(text::repair_utf8(id));
      if (found == (*values)->end()) return abi::kResultFalse;
      // The kind must match exactly; an integer is not converted for getFloat.
      const T* value = std::get_if<T>(&found->second);
      if (!value) return abi::kResultFalse;
      // Still under the lock, so a concurrent setter cannot replace the value while it is being
      // copied out.
      use(*value);
      return abi::kResultOk;
    } catch (...) {
      return abi::kResultFalse;
    }
  }

  static abi::tresult setInt(abi::IAttributeList* self, const char* id, std::int64_t value) noexcept {
    return set(self, id, [&] { return Value(value); });
  }
  static abi::tresult getInt(abi::IAttributeList* self, const char* id, std::int64_t* value) noexcept {
    // A null output pointer is tolerated: the answer then only tells whether an integer is stored
    // under the id.
    return get<std::int64_t>(self, id, [&](std::int64_t v) { if (value) *value = v; });
  }
  static abi::tresult setFloat(abi::IAttributeList* self, const char* id, double value) noexcept {
    return set(self, id, [&] { return Value(value); });
  }
  static abi::tresult getFloat(abi::IAttributeList* self, const char* id, double* value) noexcept {
    return get<double>(self, id, [&](double v) { if (value) *value = v; });
  }
  static abi::tresult setString(abi::IAttributeList* self, const char* id, const abi::char16* string) noexcept {
    // A null string is stored as an empty one, so the id exists afterwards.
    return set(self, id, [&] { return Value(string ? std::u16string(string) : std::u16string()); });
  }
  static abi::tresult getString(abi::IAttributeList* self, const char* id, abi::char16* string,
                                std::uint32_t sizeInBytes) noexcept {
    return get<std::u16string>(self, id, [&](const std::u16string& v) {
      if (!string || sizeInBytes < 2) return;  // no room even for the terminator
      // The size is in bytes, the text in 16-bit units, and one unit is kept for the terminator: 8
      // bytes take at most 3 units. Longer text is cut and the call still answers kResultOk.
      const auto units = std::min<std::size_t>(v.size(), sizeInBytes / 2 - 1);
      std::copy_n(v.data(), units, string);
      string[units] = 0;
    });
  }
  static abi::tresult setBinary(abi::IAttributeList* self, const char* id, const void* data,
                                std::uint32_t sizeInBytes) noexcept {
    // Null data is accepted with size 0 and stores an empty blob.
    if (sizeInBytes > 0 && !data) return abi::kInvalidArgument;
    return set(self, id, [&] {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      return Value(std::vector<std::uint8_t>(bytes, bytes + sizeInBytes));
    });
  }
  static abi::tresult getBinary(abi::IAttributeList* self, const char* id, const void** data,
                                std::uint32_t* sizeInBytes) noexcept {
    if (!id || !data || !sizeInBytes) return abi::kInvalidArgument;
    // The pointer stays valid until the attribute is replaced: map nodes never move.
    return get<std::vector<std::uint8_t>>(self, id, [&](const std::vector<std::uint8_t>& v) {
      *data = v.data();
      *sizeInBytes = static_cast<std::uint32_t>(v.size());
    });
  }

  // Entries are matched by position, so their order must follow the interface's declaration, with
  // the base interface's functions first.
  static constexpr abi::IAttributeListVtbl table{HostUnknown<AttributeList>::table,
                                                 &setInt, &getInt, &setFloat, &getFloat,
                                                 &setString, &getString, &setBinary, &getBinary};
};

AttributeList::AttributeList() : iface{&Calls::table} {}

Ref<AttributeList> AttributeList::make() { return make_host<AttributeList>(); }

struct Message::Calls {
  static Message* from(abi::IMessage* self) noexcept { return reinterpret_cast<Message*>(self); }

  static abi::FIDString getMessageID(abi::IMessage* self) noexcept {
    // The lock covers only fetching the pointer, not the caller's reading of the text.
    auto id = from(self)->id_.lock();
    // Valid until the next setMessageID: the text lives in the message.
    return id ? (*id)->c_str() : nullptr;
  }
  static void setMessageID(abi::IMessage* self, abi::FIDString id) noexcept {
    if (!id) return;
    try {
      // Copied before locking, so a failed allocation cannot touch the stored ID and only a move
      // happens under the lock.
      std::string copy(id);
      if (auto stored = from(self)->id_.lock()) **stored = std::move(copy);
    } catch (...) {
      // Out of memory: the old ID stays.
    }
  }
  static abi::IAttributeList* getAttributes(abi::IMessage* self) noexcept {
    return from(self)->attributes_->list();
  }

  static constexpr abi::IMessageVtbl table{HostUnknown<Message>::table, &getMessageID, &setMessageID, &getAttributes};
};

// The list is made here, so getAttributes has nothing to create and hands out the same list each
// time.
Message::Message() : iface{&Calls::table}, attributes_(AttributeList::make()) {}

Ref<Message> Message::make() { return make_host<Message>(); }

}  // namespace native_engine::plugins::vst3
