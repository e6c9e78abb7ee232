/*
 * Drives the objects a VST 3 host hands to a plug-in, calling them through their function tables
 * as a plug-in would and then checking the results, often from the C++ side as well. Each test
 * makes its own objects, so counts start at 1 and lists start empty. The early tests cover
 * reference counts, streams, attributes, messages and the lists passed around a processing block.
 * The last ones turn the direction round: a small fake object stands in for the plug-in's view and
 * handlers, and the host's run loop calls it. Those tests share one poll loop, so what they
 * register has to be gone before their local handlers are destroyed.
 */
#include "plugins/vst3/host_application.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "plugins/poll_loop.hpp"
#include "plugins/vst3/attributes.hpp"
#include "plugins/vst3/memory_stream.hpp"
#include "plugins/vst3/plug_frame.hpp"
#include "plugins/vst3/process_lists.hpp"

namespace vst3 = native_engine::plugins::vst3;
namespace vabi = vst3::abi;  // "abi" alone is the C++ runtime's own alias

namespace {

// What a plug-in sees: the three FUnknown slots of any host object.
struct Seen {
  // Borrowed from the smart pointer or list that owns it; taking it adds no reference, which is
  // why the count below still reads 1.
  vabi::FUnknown* object;
  const vabi::Tuid* own_iid;
  // An interface that another host object has and this one must refuse.
  const vabi::Tuid* foreign_iid;
};

template <class I>
vabi::FUnknown* unknown(I* object) {
  // Goes through the host's own conversion, so a test sees the same pointer that queryInterface is
  // expected to answer.
  return vst3::as_unknown(object);
}

// Reads the count without changing it: addRef raises it by one and release returns what is left,
// so an object held once goes 1, 2, 1 and yields 1. The object must be alive and held by someone,
// or the release here would be the last.
std::uint32_t count_of(vabi::FUnknown* object) {
  object->vtbl->addRef(object);
  return object->vtbl->release(object);
}

}  // namespace

// Puts every kind of object through the same steps: the count moves by one each way, a known
// interface answers with the same pointer and one more reference, and a foreign one is refused
// with the pointer cleared.
TEST(Vst3HostObjects, ShareOneCountAndAnswerOnlyTheirOwnInterface) {
  auto stream = vst3::MemoryStream::make();
  auto list = vst3::AttributeList::make();
  auto message = vst3::Message::make();
  auto host = vst3::HostApplication::make();
  auto events = vst3::EventList::make();
  auto changes = vst3::ParameterChanges::make();
  auto handler = vst3::ComponentHandler::make(nullptr);
  // The queue exists only as an entry of the change list, so one change has to be added before
  // there is a queue to test.
  ASSERT_TRUE(changes->try_add_rt(1, 0.5));
  auto* queue = changes->changes()->vtbl->getParameterData(changes->changes(), 0);
  ASSERT_NE(queue, nullptr);

  const Seen objects[] = {
      {unknown(stream.get()), &vabi::kIBStreamIid, &vabi::kIAttributeListIid},
      {unknown(list.get()), &vabi::kIAttributeListIid, &vabi::kIMessageIid},
      {unknown(message.get()), &vabi::kIMessageIid, &vabi::kIAttributeListIid},
      {unknown(host.get()), &vabi::kIHostApplicationIid, &vabi::kIComponentHandlerIid},
      {unknown(events.get()), &vabi::kIEventListIid, &vabi::kIParameterChangesIid},
      {unknown(changes.get()), &vabi::kIParameterChangesIid, &vabi::kIParamValueQueueIid},
      {unknown(queue), &vabi::kIParamValueQueueIid, &vabi::kIParameterChangesIid},
      {unknown(handler.get()), &vabi::kIComponentHandlerIid, &vabi::kIHostApplicationIid},
  };
  for (const auto& seen : objects) {
    auto* object = seen.object;
    ASSERT_EQ(count_of(object), 1u);
    EXPECT_EQ(object->vtbl->addRef(object), 2u);
    EXPECT_EQ(object->vtbl->release(object), 1u);

    // Both the base interface and the object's own must lead to one address, since COM-style
    // callers compare FUnknown pointers to tell whether two objects are the same.
    for (const auto* iid : {&vabi::kFUnknownIid, seen.own_iid}) {
      void* answer = nullptr;
      EXPECT_EQ(object->vtbl->queryInterface(object, iid->data(), &answer), vabi::kResultOk);
      EXPECT_EQ(answer, object);
      EXPECT_EQ(count_of(object), 2u);  // the answer holds a reference of its own
      // Gives back the reference that queryInterface added, so the next pass starts from 1 again.
      EXPECT_EQ(object->vtbl->release(object), 1u);
    }
    // Starts out non-null so that the null found afterwards proves the refusal cleared it.
    void* answer = object;
    EXPECT_EQ(object->vtbl->queryInterface(object, seen.foreign_iid->data(), &answer), vabi::kNoInterface);
    EXPECT_EQ(answer, nullptr);
    // A refused query must not leave a reference behind, or the object would never be freed.
    EXPECT_EQ(count_of(object), 1u);
  }
}

TEST(Vst3HostObjects, LastReleaseFreesTheRecordWhoeverHoldsIt) {
  // The plug-in keeps the stream beyond the host's reference; its release frees it (ASan watches).
  auto stream = vst3::MemoryStream::make({1, 2, 3});
  auto* kept = unknown(stream.get());
  // Has to come before the reset: the count goes 1 to 2 here, back to 1 when the host lets go, and
  // to 0 at the plug-in's release.
  kept->vtbl->addRef(kept);
  stream.reset();
  EXPECT_EQ(kept->vtbl->release(kept), 0u);
}

TEST(Vst3MemoryStream, SeeksAndReadsClampToTheEnds) {
  auto stream = vst3::MemoryStream::make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto* s = stream->stream();
  std::int64_t position = -1;
  ASSERT_EQ(s->vtbl->seek(s, 4, vabi::kIBSeekSet, &position), vabi::kResultOk);
  EXPECT_EQ(position, 4);

  // The fill value shows how far the read got. From position 4 of 10 bytes only 6 are left, so the
  // seventh byte of the buffer must still be 0xEE although 100 were asked for.
  std::vector<std::uint8_t> buffer(100, 0xEE);
  std::int32_t read = -1;
  ASSERT_EQ(s->vtbl->read(s, buffer.data(), 100, &read), vabi::kResultOk);
  EXPECT_EQ(read, 6);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 7), (std::vector<std::uint8_t>{4, 5, 6, 7, 8, 9, 0xEE}));
  ASSERT_EQ(s->vtbl->tell(s, &position), vabi::kResultOk);
  EXPECT_EQ(position, 10);

  // Each case first seeks to an absolute start, then moves by offset in the given mode. From 10, a
  // move of -20 would land on -10 and stops at 0; 5 past the end stops at 10. The two extreme
  // offsets must be clamped in the same way.
  struct Case {
    std::int64_t from;
    std::int64_t offset;
    std::int32_t mode;
    std::int64_t expected;
  } cases[] = {
      {10, -20, vabi::kIBSeekCur, 0},
      {0, 5, vabi::kIBSeekEnd, 10},
      {0, -3, vabi::kIBSeekEnd, 7},
      {3, 2, vabi::kIBSeekCur, 5},
      {0, INT64_MAX, vabi::kIBSeekCur, 10},
      {5, INT64_MIN, vabi::kIBSeekCur, 0},
  };
  for (const auto& c : cases) {
    // Also shows that the result pointer may be null when the caller doesn't want the new
    // position.
    s->vtbl->seek(s, c.from, vabi::kIBSeekSet, nullptr);
    ASSERT_EQ(s->vtbl->seek(s, c.offset, c.mode, &position), vabi::kResultOk);
    EXPECT_EQ(position, c.expected) << c.from << " " << c.offset << " " << c.mode;
  }
  // 3 is none of the seek modes, and unlike an offset out of range it is an error instead of being
  // clamped.
  EXPECT_EQ(s->vtbl->seek(s, 0, 3, &position), vabi::kInvalidArgument);

  // A negative count reads nothing; a read at the end reads nothing.
  s->vtbl->seek(s, 0, vabi::kIBSeekSet, nullptr);
  EXPECT_EQ(s->vtbl->read(s, buffer.data(), -5, &read), vabi::kResultOk);
  EXPECT_EQ(read, 0);
  s->vtbl->seek(s, 0, vabi::kIBSeekEnd, nullptr);
  EXPECT_EQ(s->vtbl->read(s, buffer.data(), 4, &read), vabi::kResultOk);
  EXPECT_EQ(read, 0);
}

// A write starts at the current position, replaces what is there and extends the stream for the
// rest. With 5 bytes and position 4, the first of three bytes replaces the 5 and the other two are
// appended, giving 7 bytes and position 7.
TEST(Vst3MemoryStream, WritesOverwriteAndGrowAcrossTheEnd) {
  auto stream = vst3::MemoryStream::make({1, 2, 3, 4, 5});
  auto* s = stream->stream();
  s->vtbl->seek(s, 4, vabi::kIBSeekSet, nullptr);
  std::uint8_t written[] = {7, 8, 9};
  std::int32_t count = -1;
  ASSERT_EQ(s->vtbl->write(s, written, 3, &count), vabi::kResultOk);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(stream->bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 7, 8, 9}));
  std::int64_t position = 0;
  s->vtbl->tell(s, &position);
  EXPECT_EQ(position, 7);

  // The bytes are all there whatever the position; a negative count writes nothing.
  s->vtbl->seek(s, 0, vabi::kIBSeekSet, nullptr);
  EXPECT_EQ(s->vtbl->write(s, written, -1, &count), vabi::kResultOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(stream->bytes().size(), 7u);
  // The count pointer is optional. The first byte was 1 until now, so finding 7 there shows that
  // the write happened at position 0.
  EXPECT_EQ(s->vtbl->write(s, written, 1, nullptr), vabi::kResultOk);
  EXPECT_EQ(stream->bytes()[0], 7);
}

// Setting an id again replaces its value even when the kind differs, and a getter of another kind
// reports false instead of converting. So "gain" stops being readable as a float once it has been
// set as an integer.
TEST(Vst3AttributeList, KeepsOneValueOfAnyKindPerId) {
  auto list = vst3::AttributeList::make();
  auto* l = list->list();
  ASSERT_EQ(l->vtbl->setFloat(l, "gain", 0.25), vabi::kResultOk);
  std::int64_t whole = 0;
  EXPECT_EQ(l->vtbl->getInt(l, "gain", &whole), vabi::kResultFalse);
  ASSERT_EQ(l->vtbl->setInt(l, "gain", -7), vabi::kResultOk);
  EXPECT_EQ(l->vtbl->getInt(l, "gain", &whole), vabi::kResultOk);
  EXPECT_EQ(whole, -7);
  double real = 0;
  EXPECT_EQ(l->vtbl->getFloat(l, "gain", &real), vabi::kResultFalse);
  EXPECT_EQ(l->vtbl->getInt(l, "missing", &whole), vabi::kResultFalse);

  // A null id is refused by setters and getBinary, and finds nothing elsewhere.
  EXPECT_EQ(l->vtbl->setInt(l, nullptr, 1), vabi::kInvalidArgument);
  EXPECT_EQ(l->vtbl->setString(l, nullptr, u"x"), vabi::kInvalidArgument);
  EXPECT_EQ(l->vtbl->getInt(l, nullptr, &whole), vabi::kResultFalse);
  const void* data = nullptr;
  std::uint32_t size = 0;
  EXPECT_EQ(l->vtbl->getBinary(l, nullptr, &data, &size), vabi::kInvalidArgument);

  // Ids are keyed by their UTF-8 text, ill-formed bytes read as U+FFFD.
  ASSERT_EQ(l->vtbl->setInt(l, "a\xFF", 3), vabi::kResultOk);
  EXPECT_EQ(l->vtbl->getInt(l, "a\xEF\xBF\xBD", &whole), vabi::kResultOk);
  EXPECT_EQ(whole, 3);
}

TEST(Vst3AttributeList, StringsAreCutToTheBufferWithATerminator) {
  auto list = vst3::AttributeList::make();
  auto* l = list->list();
  ASSERT_EQ(l->vtbl->setString(l, "name", u"0123456789"), vabi::kResultOk);

  // The size passed to getString counts bytes, while this array counts 16-bit units: 12 units are
  // 24 bytes.
  vabi::char16 buffer[12];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // 12 bytes hold 6 units, so five characters and the terminator fit. The unit at index 6 lies
  // just past that room and must keep its fill.
  ASSERT_EQ(l->vtbl->getString(l, "name", buffer, 12), vabi::kResultOk);
  EXPECT_EQ(std::u16string(buffer), u"01234");
  EXPECT_EQ(buffer[6], u'#');

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // Too little room is still reported as success, so a caller can't learn from the result that
  // nothing was written.
  EXPECT_EQ(l->vtbl->getString(l, "name", buffer, 1), vabi::kResultOk);
  EXPECT_EQ(buffer[0], u'#');  // under 2 bytes: nothing written
  ASSERT_EQ(l->vtbl->getString(l, "name", buffer, sizeof buffer), vabi::kResultOk);
  EXPECT_EQ(std::u16string(buffer), u"0123456789");

  // A null string is stored as an empty one: the id then exists, and reading it gives just a
  // terminator.
  ASSERT_EQ(l->vtbl->setString(l, "empty", nullptr), vabi::kResultOk);
  ASSERT_EQ(l->vtbl->getString(l, "empty", buffer, sizeof buffer), vabi::kResultOk);
  EXPECT_EQ(buffer[0], 0);
  l->vtbl->setInt(l, "number", 1);
  EXPECT_EQ(l->vtbl->getString(l, "number", buffer, sizeof buffer), vabi::kResultFalse);
}

TEST(Vst3AttributeList, BinaryIsLentFromTheListsOwnCopy) {
  auto list = vst3::AttributeList::make();
  auto* l = list->list();
  std::uint8_t bytes[] = {9, 8, 7};
  ASSERT_EQ(l->vtbl->setBinary(l, "blob", bytes, 3), vabi::kResultOk);
  // Changes the caller's bytes after the set; the list must still show 9 first, which proves it
  // took a copy.
  bytes[0] = 0;
  const void* data = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(l->vtbl->getBinary(l, "blob", &data, &size), vabi::kResultOk);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(data, "\x09\x08\x07", 3), 0);
  // Replaces the blob with a float, so the id no longer has binary data to lend. The pointer
  // obtained earlier is not read after this.
  l->vtbl->setFloat(l, "blob", 1.0);
  EXPECT_EQ(l->vtbl->getBinary(l, "blob", &data, &size), vabi::kResultFalse);
}

TEST(Vst3Message, HoldsItsIdAndItsOwnList) {
  auto message = vst3::Message::make();
  auto* m = message->message();
  EXPECT_STREQ(m->vtbl->getMessageID(m), "");
  m->vtbl->setMessageID(m, "hello");
  EXPECT_STREQ(m->vtbl->getMessageID(m), "hello");
  // A null id is ignored, so the message keeps the one it had.
  m->vtbl->setMessageID(m, nullptr);
  EXPECT_STREQ(m->vtbl->getMessageID(m), "hello");

  auto* attributes = m->vtbl->getAttributes(m);
  ASSERT_NE(attributes, nullptr);
  // Repeated calls give the same list, so attributes set through one pointer are found through the
  // next.
  EXPECT_EQ(attributes, m->vtbl->getAttributes(m));
  // The pointer is borrowed from the message: a caller that releases it without an addRef of its
  // own would take away the message's reference.
  EXPECT_EQ(count_of(unknown(attributes)), 1u);  // no reference added for the caller
  attributes->vtbl->setInt(attributes, "n", 5);
  std::int64_t n = 0;
  EXPECT_EQ(m->vtbl->getAttributes(m)->vtbl->getInt(attributes, "n", &n), vabi::kResultOk);
  EXPECT_EQ(n, 5);
}

TEST(Vst3HostApplication, IsCalledOrvaluneAndMakesMessagesAndLists) {
  auto host = vst3::HostApplication::make();
  auto* h = host->host();
  // Filled with a marker first, so that writes beyond the terminator show. The eight letters take
  // indexes 0 to 7 and the terminator index 8, which makes 9 the first untouched unit.
  vabi::String128 name;
  std::fill(std::begin(name), std::end(name), u'#');
  ASSERT_EQ(h->vtbl->getName(h, name), vabi::kResultOk);
  EXPECT_EQ(std::u16string(name), u"Orvalune");
  EXPECT_EQ(name[9], u'#');  // units after the terminator are left alone

  // Creation succeeds for a message or a list asked for by its own interface. A mismatched pair is
  // refused, even for the base interface that the object itself would answer to, and so is a class
  // the host doesn't make, such as a stream.
  struct Case {
    const vabi::Tuid& cid;
    const vabi::Tuid& iid;
    bool made;
  } cases[] = {
      {vabi::kIMessageIid, vabi::kIMessageIid, true},
      {vabi::kIAttributeListIid, vabi::kIAttributeListIid, true},
      {vabi::kIMessageIid, vabi::kIAttributeListIid, false},
      {vabi::kIMessageIid, vabi::kFUnknownIid, false},
      {vabi::kIBStreamIid, vabi::kIBStreamIid, false},
  };
  for (const auto& c : cases) {
    // Non-null on entry, so that a refusal can be seen to clear it.
    void* made = &name;
    const auto result = h->vtbl->createInstance(h, c.cid.data(), c.iid.data(), &made);
    EXPECT_EQ(result, c.made ? vabi::kResultOk : vabi::kNoInterface);
    if (!c.made) {
      EXPECT_EQ(made, nullptr);
      continue;
    }
    ASSERT_NE(made, nullptr);
    auto* object = static_cast<vabi::FUnknown*>(made);
    void* again = nullptr;
    EXPECT_EQ(object->vtbl->queryInterface(object, c.iid.data(), &again), vabi::kResultOk);
    // The query above added a second reference; this drops it and leaves the creator's own for the
    // next release to end.
    object->vtbl->release(object);
    EXPECT_EQ(object->vtbl->release(object), 0u);  // the caller held the one reference
  }
  auto* made = static_cast<vabi::IMessage*>(nullptr);
  ASSERT_EQ(h->vtbl->createInstance(h, vabi::kIMessageIid.data(), vabi::kIMessageIid.data(), reinterpret_cast<void**>(&made)),
            vabi::kResultOk);
  EXPECT_STREQ(made->vtbl->getMessageID(made), "");
  // Creation handed over one reference. The temporary Ref takes it on, so no release by hand is
  // needed.
  vst3::Ref<vabi::IMessage>::adopt(made);
}

TEST(Vst3ComponentHandler, EditsGoIntoTheParameterRingUntilItIsFull) {
  auto [ring, reader] = native_engine::plugins::make_param_changes(2);
  auto handler = vst3::ComponentHandler::make(ring);
  auto* h = handler->handler();
  EXPECT_EQ(h->vtbl->beginEdit(h, 4), vabi::kResultOk);
  for (double value : {0.1, 0.2, 0.3}) EXPECT_EQ(h->vtbl->performEdit(h, 4, value), vabi::kResultOk);
  EXPECT_EQ(h->vtbl->endEdit(h, 4), vabi::kResultOk);
  EXPECT_EQ(h->vtbl->restartComponent(h, 1), vabi::kNotImplemented);

  std::vector<double> arrived;
  while (auto change = reader.try_pop()) {
    EXPECT_EQ(change->id, 4u);
    arrived.push_back(change->value);
  }
  EXPECT_EQ(arrived, (std::vector<double>{0.1, 0.2}));  // the third found the ring full

  // The loop above emptied the ring, so lack of room can't be why the next edit fails to arrive;
  // the broken mark is.
  ring->mark_broken();
  EXPECT_EQ(h->vtbl->performEdit(h, 4, 0.5), vabi::kResultOk);
  EXPECT_FALSE(reader.try_pop());
}

TEST(Vst3EventList, HoldsUpTo512EventsForOneBlock) {
  auto events = vst3::EventList::make();
  auto* e = events->list();
  vabi::Event event{};
  // One more than the list holds: the calls with i from 0 to 511 succeed and the last is refused.
  // Pitches repeat every 128, which lets a later read tell which event it got.
  for (int i = 0; i < 513; ++i) {
    event.noteOn.pitch = static_cast<std::int16_t>(i % 128);
    EXPECT_EQ(events->try_add_rt(event), i < 512);
  }
  EXPECT_EQ(e->vtbl->getEventCount(e), 512);

  vabi::Event read{};
  ASSERT_EQ(e->vtbl->getEvent(e, -3, &read), vabi::kResultOk);  // a negative index reads as 0
  EXPECT_EQ(read.noteOn.pitch, 0);
  // Event 130 was added with pitch 130 % 128 = 2, so a 2 here shows the index was used as given.
  ASSERT_EQ(e->vtbl->getEvent(e, 130, &read), vabi::kResultOk);
  EXPECT_EQ(read.noteOn.pitch, 2);
  // Indexes at or past the count are an error, unlike negative ones.
  EXPECT_EQ(e->vtbl->getEvent(e, 512, &read), vabi::kInvalidArgument);
  EXPECT_EQ(e->vtbl->addEvent(e, &read), vabi::kResultOk);
  EXPECT_EQ(e->vtbl->getEventCount(e), 512);  // output events are not collected

  // Empties the list for the next block; even index 0 is then out of range.
  events->clear_rt();
  EXPECT_EQ(e->vtbl->getEventCount(e), 0);
  EXPECT_EQ(e->vtbl->getEvent(e, 0, &read), vabi::kInvalidArgument);
}

TEST(Vst3ParameterChanges, OffersOneSinglePointQueuePerChange) {
  auto changes = vst3::ParameterChanges::make();
  auto* c = changes->changes();
  // Ids run from 0 to 127 and the 129th change is refused. Each value is a fraction of 128, so it
  // is exact in binary and can be compared with plain equality.
  for (int i = 0; i < 129; ++i) EXPECT_EQ(changes->try_add_rt(static_cast<vabi::ParamID>(i), i / 128.0), i < 128);
  EXPECT_EQ(c->vtbl->getParameterCount(c), 128);
  EXPECT_EQ(c->vtbl->getParameterData(c, -1), nullptr);
  EXPECT_EQ(c->vtbl->getParameterData(c, 128), nullptr);
  vabi::ParamID id = 9;
  std::int32_t index = 0;
  // This list carries changes towards the plug-in, so a request to add a queue gets null.
  EXPECT_EQ(c->vtbl->addParameterData(c, &id, &index), nullptr);

  // Queue 64 holds 64 / 128.0 = 0.5. The pointer is kept past clear_rt below to check that a
  // plug-in holding on to it still gets an answer.
  auto* q = c->vtbl->getParameterData(c, 64);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->vtbl->getParameterId(q), 64u);
  EXPECT_EQ(q->vtbl->getPointCount(q), 1);
  std::int32_t offset = -1;
  vabi::ParamValue value = -1;
  ASSERT_EQ(q->vtbl->getPoint(q, 0, &offset, &value), vabi::kResultOk);
  // try_add_rt takes no offset, and the point is reported at the start of the block.
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(q->vtbl->getPoint(q, 1, &offset, &value), vabi::kInvalidArgument);
  // The plug-in can't add to a queue it was given to read.
  EXPECT_EQ(q->vtbl->addPoint(q, 0, 1.0, &index), vabi::kResultFalse);

  // After the block the count is 0, but a queue kept by the plug-in still answers one point.
  changes->clear_rt();
  EXPECT_EQ(c->vtbl->getParameterCount(c), 0);
  EXPECT_EQ(c->vtbl->getParameterData(c, 0), nullptr);
  EXPECT_EQ(q->vtbl->getPointCount(q), 1);
}

// The lists a plug-in writes into: one queue per parameter holding its latest point, 512 events,
// and both empty again after the block.
TEST(Vst3OutputLists, TakeWhatThePluginReportsUpToTheirRoom) {
  // Unlike the list from make(), this one lets the plug-in open queues through addParameterData.
  auto changes = vst3::ParameterChanges::make_output();
  auto* c = changes->changes();
  std::int32_t index = -1;
  for (vabi::ParamID id = 0; id < 129; ++id) {
    auto* q = c->vtbl->addParameterData(c, &id, &index);
    // Ids 0 to 127 each open a queue whose index equals the id; the 129th gets null because the
    // room is used up.
    EXPECT_EQ(q != nullptr, id < 128) << id;
    if (q) {
      EXPECT_EQ(index, static_cast<std::int32_t>(id));
    }
  }
  EXPECT_EQ(c->vtbl->getParameterCount(c), 128);
  vabi::ParamID again = 7;
  // The list is full by now, yet this succeeds because id 7 already has a queue and needs no new
  // room.
  auto* q = c->vtbl->addParameterData(c, &again, &index);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(index, 7) << "a parameter keeps its queue";
  EXPECT_EQ(q->vtbl->getParameterId(q), 7u);
  EXPECT_EQ(q->vtbl->getPointCount(q), 0);
  EXPECT_EQ(q->vtbl->addPoint(q, 3, 0.25, &index), vabi::kResultOk);
  // A queue holds one point, so this one replaces the point at offset 3; index 0 then reads offset
  // 9 and value 0.75.
  EXPECT_EQ(q->vtbl->addPoint(q, 9, 0.75, &index), vabi::kResultOk);
  std::int32_t offset = -1;
  vabi::ParamValue value = -1;
  ASSERT_EQ(q->vtbl->getPoint(q, 0, &offset, &value), vabi::kResultOk);
  EXPECT_EQ(offset, 9);
  EXPECT_EQ(value, 0.75);
  EXPECT_EQ(c->vtbl->addParameterData(c, nullptr, &index), nullptr);
  changes->clear_rt();
  EXPECT_EQ(c->vtbl->getParameterCount(c), 0);
  // An id not used before gets index 0, which shows that clearing freed the places as well as
  // resetting the count.
  vabi::ParamID fresh = 500;
  auto* reopened = c->vtbl->addParameterData(c, &fresh, &index);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(reopened->vtbl->getPointCount(reopened), 0) << "last block's point is gone";

  auto events = vst3::EventList::make_output();
  auto* e = events->list();
  vabi::Event event{};
  for (int i = 0; i < 513; ++i) {
    event.noteOn.pitch = static_cast<std::int16_t>(i % 128);
    // A full output list tells the plug-in so with false, whereas the input list in the earlier
    // test answers OK and drops the event.
    EXPECT_EQ(e->vtbl->addEvent(e, &event), i < 512 ? vabi::kResultOk : vabi::kResultFalse) << i;
  }
  EXPECT_EQ(e->vtbl->getEventCount(e), 512);
  vabi::Event read{};
  ASSERT_EQ(e->vtbl->getEvent(e, 130, &read), vabi::kResultOk);
  EXPECT_EQ(read.noteOn.pitch, 2);
  events->clear_rt();
  EXPECT_EQ(e->vtbl->getEventCount(e), 0);
}

namespace {

// A plug-in's handler or view: one object with a table of its own, counting its calls.
struct Handler {
  // Must stay the first member. The tests cast a Handler to an interface pointer, and the host
  // then finds the function table at the very start of the object.
  const void* table;
  // Starts at 1 for the test, which owns the object on its stack. Anything above that is a
  // reference the host holds.
  std::atomic<std::uint32_t> refs{1};
  // Counts calls of whichever callback the table leads to; a Handler is used with one table, so
  // the kinds don't mix.
  int calls = 0;
  int last_fd = -1;
  vabi::ViewRect last_size{};

  static Handler* from(void* self) { return static_cast<Handler*>(self); }
  // Answers no interface at all, not even the base one, so the host has to work with the pointer
  // it was given.
  static vabi::tresult query(vabi::FUnknown*, const std::uint8_t*, void** obj) {
    *obj = nullptr;
    return vabi::kNoInterface;
  }
  static std::uint32_t add_ref(vabi::FUnknown* self) { return ++from(self)->refs; }
  // Only counts and never deletes, since these objects live on the test's stack.
  static std::uint32_t release(vabi::FUnknown* self) { return --from(self)->refs; }
  static void on_fd(vabi::IEventHandler* self, int fd) {
    ++from(self)->calls;
    from(self)->last_fd = fd;
  }
  static void on_timer(vabi::ITimerHandler* self) { ++from(self)->calls; }
  static vabi::tresult on_size(vabi::IPlugView* self, vabi::ViewRect* size) {
    ++from(self)->calls;
    from(self)->last_size = *size;
    return vabi::kResultOk;
  }
};
constexpr vabi::IEventHandlerVtbl event_table{{&Handler::query, &Handler::add_ref, &Handler::release}, &Handler::on_fd};
constexpr vabi::ITimerHandlerVtbl timer_table{{&Handler::query, &Handler::add_ref, &Handler::release},
                                              &Handler::on_timer};
// Only the base slots and onSize are filled; the others stay null, so a frame that called any
// other view method would crash the test.
vabi::IPlugViewVtbl view_table() {
  vabi::IPlugViewVtbl table{};
  table.unknown = {&Handler::query, &Handler::add_ref, &Handler::release};
  table.onSize = &Handler::on_size;
  return table;
}

// Asks an object for another of its interfaces and returns a borrowed pointer, or null if it has
// none. The pointer may have a different address from the object's, because one host object can
// have several faces.
template <class I>
I* face_of(vabi::FUnknown* object, const vabi::Tuid& iid) {
  void* answer = nullptr;
  if (object->vtbl->queryInterface(object, iid.data(), &answer) != vabi::kResultOk) return nullptr;
  // Gives back the reference the query added, so callers have nothing to release; the result lasts
  // only as long as the object is held elsewhere.
  object->vtbl->release(object);  // the test's objects outlive the look
  return static_cast<I*>(answer);
}

}  // namespace

// The frame an editor view is given: its resize requests reach the shell's loop for its own view
// only, and its run loop carries the view's handlers until the view goes.
TEST(Vst3PlugFrame, ResizesItsViewsWindowAndLendsTheLoopUntilTheViewGoes) {
  auto& loop = test_support::poll_loop();
  // A made-up window value. The test only compares it with what the loop recorded and never uses
  // it as a pointer.
  void* const window = reinterpret_cast<void*>(std::uintptr_t{0x4321});
  auto frame = vst3::PlugFrame::make(window);
  auto* as_frame = face_of<vabi::IPlugFrame>(frame->frame(), vabi::kIPlugFrameIid);
  auto* run_loop = face_of<vabi::IRunLoop>(frame->frame(), vabi::kIRunLoopIid);
  ASSERT_TRUE(as_frame && run_loop);
  // Goes back from the run loop to the frame interface; getting the same pointer shows that both
  // belong to one object.
  EXPECT_EQ(face_of<vabi::IPlugFrame>(vst3::as_unknown(run_loop), vabi::kIPlugFrameIid), as_frame)
      << "the run loop is a face of the frame";

  const auto table = view_table();
  // Two views with one table: the frame has to tell them apart by address, as only the first is
  // attached.
  Handler view{&table}, other{&table};
  auto* plug_view = reinterpret_cast<vabi::IPlugView*>(&view);
  frame->attach(plug_view);
  // A rectangle is given by its edges, so this asks for 330 - 10 = 320 by 250 - 10 = 240. The one
  // below has equal left and right edges and therefore no width.
  vabi::ViewRect wanted{10, 10, 330, 250};
  vabi::ViewRect empty{10, 10, 10, 250};
  EXPECT_EQ(as_frame->vtbl->resizeView(as_frame, reinterpret_cast<vabi::IPlugView*>(&other), &wanted), vabi::kResultFalse);
  EXPECT_EQ(as_frame->vtbl->resizeView(as_frame, plug_view, nullptr), vabi::kInvalidArgument);
  EXPECT_EQ(as_frame->vtbl->resizeView(as_frame, plug_view, &empty), vabi::kInvalidArgument);
  // None of the three refused requests may reach the view.
  EXPECT_EQ(view.calls, 0);
  EXPECT_EQ(as_frame->vtbl->resizeView(as_frame, plug_view, &wanted), vabi::kResultOk);
  ASSERT_FALSE(loop.resizes().empty());
  EXPECT_EQ(loop.resizes().back().window, reinterpret_cast<std::uintptr_t>(window));
  EXPECT_EQ(loop.resizes().back().width, 320u);
  EXPECT_EQ(loop.resizes().back().height, 240u);
  EXPECT_EQ(view.calls, 1) << "told with onSize";
  EXPECT_EQ(view.last_size.right, 330);

  // A pipe gives the loop a real descriptor that stays quiet until the test writes to it.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Handler events{&event_table}, timer{&timer_table};
  auto* event_handler = reinterpret_cast<vabi::IEventHandler*>(&events);
  auto* timer_handler = reinterpret_cast<vabi::ITimerHandler*>(&timer);
  EXPECT_EQ(run_loop->vtbl->registerEventHandler(run_loop, nullptr, ends[0]), vabi::kInvalidArgument);
  EXPECT_EQ(run_loop->vtbl->registerEventHandler(run_loop, event_handler, -1), vabi::kInvalidArgument);
  EXPECT_EQ(run_loop->vtbl->registerEventHandler(run_loop, event_handler, ends[0]), vabi::kResultOk);
  EXPECT_EQ(run_loop->vtbl->registerTimer(run_loop, timer_handler, 1), vabi::kResultOk);
  // One reference is the test's and one the run loop's, which keeps a handler alive while it can
  // still be called.
  EXPECT_EQ(events.refs, 2u) << "held while registered";
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  // Waits for two timer calls, so a timer that fired only once would not pass. The byte is never
  // read, so the pipe stays readable meanwhile.
  ASSERT_TRUE(loop.run_until([&] { return events.calls > 0 && timer.calls > 1; }));
  EXPECT_EQ(events.last_fd, ends[0]);
  // Unregistering the timer leaves the watch of the same view alone.
  EXPECT_EQ(run_loop->vtbl->unregisterTimer(run_loop, timer_handler), vabi::kResultOk);
  // A second removal finds nothing and says so, and must not release the handler again: the count
  // below is back at exactly 1.
  EXPECT_EQ(run_loop->vtbl->unregisterTimer(run_loop, timer_handler), vabi::kResultFalse);
  EXPECT_EQ(timer.refs, 1u);
  EXPECT_EQ(loop.watches(), 1u);

  // The view went: what it left registered goes, and the frame refuses it from now on.
  frame->detach();
  // The frame dropped the reference to the event handler that was never unregistered. This has to
  // happen before the test ends, because the handlers were declared after the frame and are
  // destroyed first.
  EXPECT_EQ(events.refs, 1u);
  EXPECT_EQ(loop.watches(), 0u);
  // Without a view the frame takes no new handlers, so none can be left behind with nobody to
  // remove them.
  EXPECT_EQ(run_loop->vtbl->registerTimer(run_loop, timer_handler, 1), vabi::kResultFalse);
  EXPECT_EQ(as_frame->vtbl->resizeView(as_frame, plug_view, &wanted), vabi::kResultFalse);
  ::close(ends[0]);
  ::close(ends[1]);
}

// The context every plug-in and its factory get offers the same run loop.
TEST(Vst3HostApplication, OffersTheRunLoopAsAFaceOfItself) {
  test_support::poll_loop();
  auto host = vst3::HostApplication::make();
  auto* run_loop = face_of<vabi::IRunLoop>(host->context(), vabi::kIRunLoopIid);
  ASSERT_NE(run_loop, nullptr);
  // The way back from the run loop leads to the same host object, as it does for the frame.
  EXPECT_EQ(face_of<vabi::IHostApplication>(vst3::as_unknown(run_loop), vabi::kIHostApplicationIid), host->host());
  Handler timer{&timer_table};
  ASSERT_EQ(run_loop->vtbl->registerTimer(run_loop, reinterpret_cast<vabi::ITimerHandler*>(&timer), 50), vabi::kResultOk);
  // The host application keeps its own set of registered handlers, and the timer just added is its
  // only entry.
  EXPECT_EQ(host->handlers().size(), 1u);
  // Clearing releases the timer, so its count returns to the test's own 1. It is needed here
  // because the timer, declared after the host, is destroyed before it.
  host->handlers().clear();
  EXPECT_EQ(timer.refs, 1u);
}
