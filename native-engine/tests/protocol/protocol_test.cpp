/*
 * Pins down the JSON texts of the engine's protocol in both directions. Client texts go through
 * ClientMessage::from_text, which gives either a message holding one alternative of a variant or
 * an error that is compared word for word; clip headers go through ClipHeader::from_bytes in the
 * same way. Server messages go the other way: protocol::write fills a wire::Writer, whose text
 * must match to the byte. Small helpers turn results into strings or values, so that tables of
 * cases run in one loop. The tests share only constants and need no order among themselves.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace protocol = native_engine::protocol;
namespace wire = native_engine::wire;
using protocol::ClientMessage;

namespace {

// Maps a text that reads to "ok" and a refused one to its error, so a single string comparison
// covers both outcomes.
std::string refusal(std::string_view text) {
  auto message = ClientMessage::from_text(text);
  return message ? "ok" : message.error();
}

// A text that does not read is recorded as a failure with its error, and a Stop stands in for the
// message. The test therefore goes on to its other cases instead of reaching into a result that
// holds no message.
ClientMessage read_ok(std::string_view text) {
  auto message = ClientMessage::from_text(text);
  EXPECT_TRUE(message) << text << ": " << (message ? "" : message.error());
  return message ? std::move(*message) : ClientMessage{ClientMessage::Stop{}};
}

// The message's kind, moved out of it.
template <class Kind>
Kind as(ClientMessage message) {
  // A wrong kind fails here without ending the test. The second check then avoids the exception
  // std::get would throw and hands back a default Kind, which is why Kind must be
  // default-constructible.
  EXPECT_TRUE(std::holds_alternative<Kind>(message.kind));
  return std::holds_alternative<Kind>(message.kind) ? std::get<Kind>(std::move(message.kind)) : Kind{};
}

// The tags in the order of the variant's alternatives, the same order as the indices 0 to 30 in
// the table of the next test. The refusal of an unknown tag quotes this list in full, so a new or
// moved kind changes both places.
constexpr const char* all_tags =
    "one of `setBuffer`, `setExclusiveOutput`, `setOutputDevice`, `setPreset`, `setVolume`, `noteOn`, `noteOff`, "
    "`allNotesOff`, `setMidiThrough`, `useGm`, `clearProject`, `setProject`, `setMix`, `setLiveLane`, "
    "`openInput`, `closeInput`, `claimMidi`, `releaseMidi`, `setMonitorLane`, `recordStart`, `recordStop`, "
    "`fetchTake`, `setVirtualMidi`, `scanPlugins`, `pluginParams`, `setPluginParam`, `pluginState`, `runJob`, "
    "`openPluginWindow`, `play`, `stop`";

// A ticket with just enough members to be read. It is spliced into both the object and the array
// form of runJob, so it has to stay one complete JSON object.
constexpr const char* minimal_ticket =
    R"({"id": "j", "kind": "mix", "uploadUrl": "u", "progressUrl": "p", "finishUrl": "f", "failUrl": "x"})";

}  // namespace

// A message is either an object with a "type" member or an array whose first element is the tag
// and whose others are the members by position. The first 31 cases go through the kinds in object
// form; the rest repeat some in array form and must reach the same index, as setBuffer does with 0
// in both.
TEST(ClientMessage, ReadsEveryKindInObjectAndArrayForm) {
  struct Case {
    std::string text;
    // The position of the expected alternative in the variant. A kind inserted in the middle
    // shifts the numbers of those after it.
    std::size_t kind;
  } cases[] = {
      {R"({"type": "setBuffer", "frames": 256})", 0},
      {R"({"type": "setExclusiveOutput", "on": true})", 1},
      {R"({"type": "setOutputDevice", "name": "Speakers"})", 2},
      {R"({"type": "setPreset", "name": "pad"})", 3},
      {R"({"type": "setVolume", "value": 0.5})", 4},
      {R"({"type": "noteOn", "pitch": 60, "velocity": 100})", 5},
      {R"({"type": "noteOff", "pitch": 60})", 6},
      {R"({"type": "allNotesOff"})", 7},
      {R"({"type": "setMidiThrough", "enabled": false})", 8},
      {R"({"type": "useGm", "program": 0, "bank": 128})", 9},
      {R"({"type": "clearProject"})", 10},
      {R"({"type": "setProject", "project": {"lanes": []}})", 11},
      {R"({"type": "setMix", "lanes": [], "master": 1})", 12},
      {R"({"type": "setLiveLane", "lane": "a"})", 13},
      {R"({"type": "openInput"})", 14},
      {R"({"type": "closeInput"})", 15},
      {R"({"type": "claimMidi"})", 16},
      {R"({"type": "releaseMidi"})", 17},
      {R"({"type": "setMonitorLane", "lane": null})", 18},
      {R"({"type": "recordStart", "lane": "a", "free": true})", 19},
      {R"({"type": "recordStop"})", 20},
      {R"({"type": "fetchTake", "id": "take-1"})", 21},
      {R"({"type": "setVirtualMidi", "enabled": true})", 22},
      {R"({"type": "scanPlugins"})", 23},
      {R"({"type": "pluginParams", "key": "k"})", 24},
      {R"({"type": "setPluginParam", "key": "k", "id": 4294967295, "value": -1})", 25},
      {R"({"type": "pluginState", "key": "k"})", 26},
      {std::string(R"({"type": "runJob", "job": )") + minimal_ticket + "}", 27},
      {R"({"type": "openPluginWindow", "key": "k", "title": "Reverb"})", 28},
      {R"({"type": "play", "from": 0})", 29},
      {R"({"type": "stop"})", 30},
      {R"(["setBuffer", 64])", 0},
      {R"(["useGm", 1, 2])", 9},
      {R"(["setProject", [[]]])", 11},
      {R"(["setMix", [], [], 0.5, []])", 12},
      {R"(["setLiveLane", null])", 13},
      {R"(["setPluginParam", "k", 1, 0.5])", 25},
      {std::string(R"(["runJob", )") + minimal_ticket + "]", 27},
      {R"(["openPluginWindow", "k", "t"])", 28},
      {R"(["claimMidi"])", 16},
  };
  for (const auto& c : cases) {
    const auto message = read_ok(c.text);
    EXPECT_EQ(message.kind.index(), c.kind) << c.text;
  }
}

TEST(ClientMessage, ReadsMembersByTheirValueRules) {
  // Three spellings of one message: members before the tag, the array form, and an extra member
  // with nested content, which is skipped without complaint.
  for (const char* text : {R"({"velocity":100,"pitch":60,"type":"noteOn"})", R"(["noteOn",60,100])",
                           R"({"type":"noteOn","pitch":60,"velocity":100,"extra":{"any":[1,2]}})"}) {
    const auto note = as<ClientMessage::NoteOn>(read_ok(text));
    EXPECT_EQ(note.pitch, 60) << text;
    EXPECT_EQ(note.velocity, 100) << text;
  }
  // A whole number is accepted where a float or double is wanted. The reverse does not hold: 60.0
  // is refused as a pitch.
  EXPECT_EQ(as<ClientMessage::SetVolume>(read_ok(R"({"type":"setVolume","value":1})")).value, 1.0f);
  EXPECT_EQ(as<ClientMessage::Play>(read_ok(R"({"type":"play","from":3})")).from, 3.0);
  // Member names are case-sensitive, so "From" counts as an unknown member and is neither a
  // duplicate of "from" nor a replacement for its value.
  EXPECT_EQ(as<ClientMessage::Play>(read_ok(R"({"type":"play","from":1,"From":2})")).from, 1.0);
  // For an optional lane, leaving the member out and giving null mean the same: no lane.
  EXPECT_FALSE(as<ClientMessage::SetLiveLane>(read_ok(R"({"type":"setLiveLane"})")).lane);
  EXPECT_FALSE(as<ClientMessage::SetLiveLane>(read_ok(R"({"type":"setLiveLane","lane":null})")).lane);
  EXPECT_EQ(as<ClientMessage::OpenInput>(read_ok(R"({"type":"openInput","device":"Mic \"1\""})")).device, "Mic \"1\"");
  // A missing "free" reads as false, and the array form may leave it off at the end. An explicit
  // null is still refused, as the table of refusals shows.
  EXPECT_FALSE(as<ClientMessage::RecordStart>(read_ok(R"({"type":"recordStart","lane":"a"})")).free);
  EXPECT_FALSE(as<ClientMessage::RecordStart>(read_ok(R"(["recordStart","a"])")).free);
  EXPECT_TRUE(as<ClientMessage::RecordStart>(read_ok(R"(["recordStart","a",true])")).free);
  // 65535 is the largest bank that fits its 16 bits; the refusals below try 70000.
  EXPECT_EQ(as<ClientMessage::UseGm>(read_ok(R"({"type":"useGm","program":127,"bank":65535})")).bank, 65535);
  EXPECT_EQ(as<ClientMessage::SetPluginParam>(read_ok(R"(["setPluginParam","k",7,0.25])")).id, 7u);

  // Mixes both forms in one document: the first lane and the bus are objects, the second lane and
  // the master insert are arrays. The second lane gives six of its seven elements, so its last one
  // has to take a default. The bus leaves out everything but its id and level.
  const auto mix_text = (R"({"type": "setMix", "master": 0.8,
      "lanes": [{"id": "a", "gain": 1, "pan": -0.5, "mute": false, "solo": true, "sends": {"b": 0.5},
                 "inserts": [{"id": "i", "type": "gain", "enabled": true}]},
                ["c", 0, 0, true, false, []]],
      "buses": [{"id": "b", "returnLevel": 0.7}], "masterInserts": [["m", "limiter", false]]})");
  const auto set_mix = as<ClientMessage::SetMix>(read_ok(mix_text));
  EXPECT_EQ(set_mix.master, 0.8f);
  ASSERT_EQ(set_mix.lanes.size(), 2u);
  EXPECT_EQ(set_mix.lanes[0].pan, -0.5f);
  EXPECT_TRUE(set_mix.lanes[0].solo);
  // The expected value is built from 0.5f, a number that binary floats hold exactly, so the maps
  // can be compared for equality without a tolerance.
  EXPECT_EQ(set_mix.lanes[0].sends, (wire::NumberMap{{"b", 0.5f}}));
  EXPECT_EQ(set_mix.lanes[0].inserts.size(), 1u);
  EXPECT_TRUE(set_mix.lanes[1].mute);
  EXPECT_TRUE(set_mix.lanes[1].sends.empty());
  EXPECT_TRUE(set_mix.lanes[1].inserts.empty());
  ASSERT_EQ(set_mix.buses.size(), 1u);
  EXPECT_EQ(set_mix.buses[0].return_level, 0.7f);
  ASSERT_EQ(set_mix.master_inserts.size(), 1u);
  EXPECT_FALSE(set_mix.master_inserts[0].enabled);
  // Three of setMix's four elements: the master inserts at the end may be left off and are then
  // empty. The master level before them may not.
  EXPECT_TRUE(as<ClientMessage::SetMix>(read_ok(R"(["setMix", [], [], 1])")).master_inserts.empty());

  const auto ticket =
      as<ClientMessage::RunJob>(read_ok(std::string(R"({"type": "runJob", "job": )") + minimal_ticket + "}")).job;
  // Has to stop the test on failure, because the lines after it dereference the ticket.
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->id, "j");
  EXPECT_EQ(ticket->fail_url, "x");

  // The tag comes after the project here, so the reader must cope with members whose kind it does
  // not know yet. The lane stops after its fifth element, and what would follow is optional. A
  // project without lanes makes at(0) throw, which fails the test instead of reading past the end.
  const auto project =
      as<ClientMessage::SetProject>(read_ok(R"({"project": {"lanes": [["a", 1, 0, false, false]]}, "type": "setProject"})"));
  EXPECT_EQ(project.project.lanes.at(0).id, "a");
}

// The wording is part of the contract, so complete texts are compared. The order of the checks
// shows as well: an unknown member is still parsed as JSON, so 1e400 inside one refuses a stop
// message, while a noteOn without its pitch followed by a stray x is refused for the pitch, not
// for the x.
TEST(ClientMessage, RefusesTextsThatDoNotReadWithTheirWordsAndPositions) {
  struct Case {
    std::string text;
    // In the array form a length that is too short names the index of the first required member
    // not found, with the tag not counted. ["setMix",[]] gives only the lanes; the buses have a
    // default, so the master at index 2 is the first one missing and the text says length 2, not
    // 1. A length that is too long counts the elements really given.
    std::string refusal;
  } cases[] = {
      // the JSON text, its shape and the tag: with a position
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({ "a" : 1 })", "missing field `type` at line 1 column 11"},
      {R"({"type":"stop"} x)", "trailing characters at line 1 column 17"},
      {R"({"type":"Play","from":0})", std::string("unknown variant `Play`, expected ") + all_tags + " at line 1 column 14"},
      {"{\n\"type\": \"Play\"}", std::string("unknown variant `Play`, expected ") + all_tags + " at line 2 column 14"},
      {R"(["Play"])", std::string("unknown variant `Play`, expected ") + all_tags + " at line 1 column 7"},
      {R"({"type":"stop","type":"stop"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"stop" , "type" : 1})", "duplicate field `type` at line 1 column 24"},
      {R"({"type":"stop","type"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"([["stop"]])", "invalid type: sequence, expected variant identifier at line 1 column 1"},
      {R"("stop")", "invalid type: string \"stop\", expected internally tagged enum ClientMessage at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4"},
      {" -2.5", "invalid type: floating point `-2.5`, expected internally tagged enum ClientMessage at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {R"({"a":1,"type":"noteOn")", "EOF while parsing an object at line 1 column 22"},
      {R"({"type":"stop","a":[1,2})", "expected `,` or `]` at line 1 column 24"},
      {R"({"type":"stop","a":1e400})", "number out of range at line 1 column 24"},
      {R"({"type":"stop","a":"\q"})", "invalid escape at line 1 column 22"},
      {R"({"type":"stop",})", "trailing comma at line 1 column 16"},
      // the kind's members: no position
      {R"({"type":"noteOn","pitch":60})", "missing field `velocity`"},
      {R"({"type":"noteOn"})", "missing field `pitch`"},
      {R"({"type":"noteOn"} x)", "missing field `pitch`"},
      {R"({"type":"noteOn","pitch":300,"velocity":1})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"noteOn","pitch":60.5,"velocity":1})", "invalid type: floating point `60.5`, expected u8"},
      {R"({"type":"noteOn","pitch":60.0,"velocity":1})", "invalid type: floating point `60.0`, expected u8"},
      {R"({"type":"setBuffer","frames":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"setBuffer","frames":"256"})", "invalid type: string \"256\", expected u32"},
      {R"({"type":"openInput","device":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"recordStart","lane":"a","free":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"play","from":1,"from":2})", "duplicate field `from`"},
      {R"({"type":"play","from":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"type":"setVolume","value":true})", "invalid type: boolean `true`, expected f32"},
      {R"({"type":"setExclusiveOutput","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"useGm","program":1,"bank":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"setPluginParam","key":"k","id":4294967296,"value":0})", "invalid value: integer `4294967296`, expected u32"},
      {R"(["stop",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["noteOn",60])", "invalid length 1, expected struct variant ClientMessage::NoteOn with 2 elements"},
      {R"(["setBuffer",256,1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["noteOn",60,100,1,2])", "invalid length 4, expected 2 elements in sequence"},
      {R"(["setLiveLane"])", "invalid length 0, expected struct variant ClientMessage::SetLiveLane with 1 element"},
      {R"(["setMix",[]])", "invalid length 2, expected struct variant ClientMessage::SetMix with 4 elements"},
      {R"(["useGm",1])", "invalid length 1, expected struct variant ClientMessage::UseGm with 2 elements"},
      {R"(["recordStart"])", "invalid length 0, expected struct variant ClientMessage::RecordStart with 2 elements"},
      {R"(["setPluginParam","k",1])", "invalid length 2, expected struct variant ClientMessage::SetPluginParam with 3 elements"},
      {R"(["openPluginWindow","k"])", "invalid length 1, expected struct variant ClientMessage::OpenPluginWindow with 2 elements"},
      {R"(["fetchTake"])", "invalid length 0, expected struct variant ClientMessage::FetchTake with 1 element"},
      // nested records: their own rules and words
      {R"({"type":"setProject"})", "missing field `project`"},
      {R"({"type":"setProject","project":{"lanes":null}})", "invalid type: unit value, expected a sequence"},
      {R"({"type":"setProject","project":[]})", "invalid length 0, expected struct ProjectSpec with 3 elements"},
      {R"({"type":"setMix","lanes":[{"id":"a"}],"master":1})", "missing field `gain`"},
      {R"({"type":"setMix","lanes":[["a",1,0,false]],"master":1})", "invalid length 4, expected struct LaneMixSpec with 7 elements"},
      {R"({"type":"setMix","lanes":[],"buses":[["b"]],"master":1})", "invalid length 1, expected struct BusMixSpec with 3 elements"},
      {R"({"type":"setMix","lanes":[],"buses":[{"id":"b","returnLevel":1,"id":"c"}],"master":1})", "duplicate field `id`"},
      {R"({"type":"setMix","lanes":[5],"master":1})", "invalid type: integer `5`, expected struct LaneMixSpec"},
      {R"({"type":"setMix","lanes":[{"id":"a","gain":1,"pan":0,"mute":false,"solo":false,"sends":null}],"master":1})",
       "data did not match any variant of untagged enum MapOrList"},
      {R"({"type":"setMix","lanes":[{"id":"a","gain":1,"pan":0,"mute":false,"solo":false,"sends":{"b":"x"}}],"master":1})",
       "data did not match any variant of untagged enum MapOrList"},
      {R"({"type":"setMix","lanes":[],"master":1,"masterInserts":[{"id":"m","type":"eq","enabled":true,"eqBands":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"setMix","lanes":{},"master":1})", "invalid type: map, expected a sequence"},
      {R"({"type":"runJob","job":null})", "invalid type: null, expected struct JobTicket"},
      {R"({"type":"runJob","job":{"id":"j"}})", "missing field `kind`"},
  };
  // The input is printed with a mismatch, since the table has no other names for its cases.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.refusal) << c.text;
}

// The limit guards against deep recursion, and it covers content that is thrown away too: the
// brackets sit in an unknown member of a stop message, which would otherwise be skipped.
TEST(ClientMessage, NestsAtMost127LevelsWithTheMessageAsTheFirst) {
  const std::string head = R"({"type":"stop","a":)";
  // The brackets are closed properly, so depth is the only thing that can be wrong with the text.
  const auto nested = [&](int levels) { return head + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  // The message object is level 1, so 126 arrays inside it reach level 127, the last one allowed.
  EXPECT_EQ(refusal(nested(126)), "ok");
  // The head is 19 characters long, so the 127th bracket, which opens level 128, stands at column
  // 19 + 127 = 146.
  EXPECT_EQ(refusal(nested(127)), "recursion limit exceeded at line 1 column 146");
  // Here the outermost array is the message itself, so 127 brackets are exactly 127 levels. The
  // depth passes, and the refusal is about the tag, which is an array instead of a string.
  EXPECT_EQ(refusal(std::string(127, '[') + std::string(127, ']')),
            "invalid type: sequence, expected variant identifier at line 1 column 1");
  // The insert puts the comma before the brackets, giving ["stop",[[...]]]. The array form also
  // counts as level 1, so 126 more are within the limit and the text is refused only because stop
  // takes no elements.
  EXPECT_EQ(refusal(R"(["stop")" + std::string(126, '[').insert(0, ",") + std::string(126, ']') + "]"), "invalid length 1, expected 0 elements in sequence");
  // One bracket more is too deep, and that is reported before the surplus element. ["stop", takes
  // 8 characters, so the offending bracket is at column 8 + 127 = 135.
  EXPECT_EQ(refusal(R"(["stop")" + std::string(127, '[').insert(0, ",") + std::string(127, ']') + "]"),
            "recursion limit exceeded at line 1 column 135");
}

TEST(ClientMessage, ARefusedProjectGivesNothingBack) {
  // The fault sits in the last note of the last lane; the reader hands out no partial document, so
  // whoever stores projects keeps the one it had.
  std::string text = R"({"type": "setProject", "project": {"lanes": [)";
  for (int lane = 0; lane < 3; ++lane) {
    if (lane) text += ",";
    text += R"({"id": "l", "gain": 1, "pan": 0, "mute": false, "solo": false, "notes": [)";
    for (int note = 0; note < 5; ++note) {
      if (note) text += ",";
      // Fourteen of the fifteen notes are good. Only the fifth note of the third lane has the
      // velocity 256, one more than a u8 holds, so the reader has already gone through the rest of
      // the document when it meets the fault.
      text += (lane == 2 && note == 4) ? "[0, 1, 60, 256]" : "[0, 1, 60, 100]";
    }
    text += "]}";
  }
  text += "]}}";
  auto message = ClientMessage::from_text(text);
  // Stops the test if the text was accepted, since there would be no error to look at below.
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), "invalid value: integer `256`, expected u8");
}

// A clip header follows the same reading rules as a client message but has no tag: key and name as
// members in any order, or as an array in that order. Space around the value is allowed and
// unknown members are skipped. Errors in the JSON itself carry a position, errors in the members
// do not.
TEST(ClipHeader, ReadsAnObjectOrAPairOfStrings) {
  struct Case {
    // Raw bytes, which need not be valid UTF-8. The last case holds a lone 0xC3, the first byte of
    // a two-byte character, at column 9; the closing quote follows where the second byte should
    // be, and the error names column 10.
    std::string bytes;
    const char* outcome;
  } cases[] = {
      {R"({"key":"drums","name":"drums.wav"})", "ok"},
      {" \r\n\t[\"drums\", \"drums.wav\"] \n", "ok"},
      {R"({"name":"drums.wav","key":"drums","size":12})", "ok"},
      {R"({"key":"drums"})", "missing field `name`"},
      {R"({"key":"a","key":"drums","name":"x"})", "duplicate field `key`"},
      {R"(["drums"])", "invalid length 1, expected struct ClipHeader with 2 elements"},
      {R"(["drums","drums.wav","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"key":1,"name":"x"})", "invalid type: integer `1`, expected a string"},
      {R"({"key":"drums","name":"drums.wav"}x)", "trailing characters at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"drums\"", "invalid type: string \"drums\", expected struct ClipHeader"},
      {"{\"key\":\"\xC3\",\"name\":\"x\"}", "invalid unicode code point at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto header = protocol::ClipHeader::from_bytes(c.bytes);
    EXPECT_EQ(header ? "ok" : header.error(), c.outcome) << c.bytes;
  }
  // The raw literal leaves the escape for the JSON reader to decode. U+00E9 becomes the two UTF-8
  // bytes C3 A9, so the key has four bytes for its three characters.
  const auto header = protocol::ClipHeader::from_bytes(R"(["k\u00e9y", "a b.flac"])");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->key, "k\xC3\xA9y");
  EXPECT_EQ(header->name, "a b.flac");
}

// ---- server messages ----

namespace {

// Uses a new writer for each message, so no text carries over from one case to the next, and
// returns a string of its own because the writer ends with the call.
std::string text_of(protocol::ServerMessage message) {
  wire::Writer out;
  protocol::write(out, message);
  return out.text();
}

}  // namespace

// Members are compared in their written order, which a comparison of parsed JSON would not notice.
// An absent optional is written as null, not left out, and so is a NaN, for which JSON has no
// number. Whole floats lose their fraction, as 20 for 20.0f, and others get only the digits a
// float needs. MIDI bytes become decimal numbers, 0x90 being 144, and quotes and control
// characters are escaped.
TEST(ServerMessage, EachKindIsWrittenWithItsTagFirstAndEveryField) {
  using M = protocol::ServerMessage;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    M message;
    const char* text;
  } cases[] = {
      {{M::PluginParams{"lane-1/0", {{7, "Cutoff", 20, 20000, 1000, nan, "Hz"}}}},
       R"({"type":"pluginParams","key":"lane-1/0","params":[{"id":7,"name":"Cutoff","min":20,"max":20000,"default":1000,"value":null,"unit":"Hz"}]})"},
      {{M::PluginParams{"k", {}}}, R"({"type":"pluginParams","key":"k","params":[]})"},
      {{M::Job{"j1", "accepted", std::nullopt}}, R"({"type":"job","id":"j1","state":"accepted","error":null})"},
      {{M::Job{"j1", "failed", "No \"way\""}}, R"({"type":"job","id":"j1","state":"failed","error":"No \"way\""})"},
      {{M::PluginState{"k", "AAEC"}}, R"({"type":"pluginState","key":"k","state":"AAEC"})"},
      {{M::ProjectTaken{}}, R"({"type":"projectTaken"})"},
      {{M::Stats{3, 0.25f, 5.3333335f, {6, 5, 6, 2}, 12, 1.5, true, 0.8f}},
       R"({"type":"stats","voices":3,"cpuLoad":0.25,"outputLatencyMs":5.3333335,)"
       R"("noteLatency":{"lastMs":6,"avgMs":5,"maxMs":6,"count":2},"xruns":12,"position":1.5,"playing":true,"inputPeak":0.8})"},
      {{M::Midi{"Keystation", {0x90, 60, 100}, std::nullopt}},
       R"({"type":"midi","input":"Keystation","bytes":[144,60,100],"projectTime":null})"},
      {{M::Midi{"K", {0xC0, 5}, 2.25}}, R"({"type":"midi","input":"K","bytes":[192,5],"projectTime":2.25})"},
      {{M::Take{"take-1", "lane\t1", 0.5, 48000, 96000}},
       R"({"type":"take","id":"take-1","lane":"lane\t1","start":0.5,"sampleRate":48000,"frames":96000})"},
      {{M::Error{"Not understood: x\n\u0001"}}, R"({"type":"error","message":"Not understood: x\n\u0001"})"},
  };
  // Each message is moved out of its case, so the loop needs a non-const reference and can go
  // through the table only once. The expected text is a separate pointer and is not affected.
  for (auto& c : cases) EXPECT_EQ(text_of(std::move(c.message)), c.text);
}

// Gives nearly all fields a value other than an empty one, so that a member dropped or swapped by
// the writer shows in the text. The version is not set here, yet it must appear right after the
// tag.
TEST(ServerMessage, HelloWithEveryNestedRecord) {
  protocol::Hello hello;
  hello.sample_rate = 48000;
  hello.buffer_frames = 256;
  // The pair is written as an array of two numbers, lowest first.
  hello.buffer_range = std::pair{16u, 4096u};
  hello.output_device = "Out";
  hello.output_devices = {"Out", "Ünïcode"};
  hello.driver = "WASAPI";
  hello.exclusive_output = true;
  hello.midi_inputs = {"A"};
  hello.midi_busy = {"B"};
  hello.midi_waiting = {"C"};
  hello.presets = {{"keys", "Keys"}};
  hello.preset = "keys";
  // Must come out as 0.3. Widened to double first, the same float would print as
  // 0.30000001192092896.
  hello.volume = 0.3f;
  hello.midi_through = false;
  hello.instrument.kind = protocol::InstrumentInfo::Gm{0, 128};
  hello.sound_font.kind = protocol::SoundFontInfo::Loading{};
  // In order: the keys that are ready, the number still loading, and the failures with their
  // messages. Only the middle one is a bare count.
  hello.media = {{"drums"}, 2, {{"bass", "It does not decode"}}};
  hello.project = protocol::ProjectInfo{3, 2};
  hello.input = protocol::InputStatus{"Mic", 44100, 2, 10.5f, true};
  hello.input_devices = {"Mic"};
  hello.virtual_midi.kind = native_engine::virtual_midi::VirtualMidiStatus::Ready{"Orvalune Keyboard"};
  hello.plugins = {{"vst3:00", "Verb", "Acme", "effect", "vst3"}};
  hello.jobs = {"mix"};
  // One exact text for the whole record, so a renamed, added or reordered member at any depth
  // fails here. The order is the writer's own and does not depend on the assignments above.
  EXPECT_EQ(text_of({hello}),
            R"({"type":"hello","version":"0.1.0","sampleRate":48000,"bufferFrames":256,"bufferRange":[16,4096],)"
            R"("outputDevice":"Out","outputDevices":["Out","Ünïcode"],"driver":"WASAPI","exclusiveOutput":true,)"
            R"("midiInputs":["A"],"midiBusy":["B"],"midiWaiting":["C"],"presets":[{"name":"keys","label":"Keys"}],)"
            R"("preset":"keys","volume":0.3,"midiThrough":false,"instrument":{"kind":"gm","program":0,"bank":128},)"
            R"("soundFont":{"state":"loading"},"media":{"ready":["drums"],"loading":2,)"
            R"("failed":[{"key":"bass","message":"It does not decode"}]},"project":{"lanes":3,"missing":2},)"
            R"("input":{"device":"Mic","sampleRate":44100,"channels":2,"latencyMs":10.5,"recording":true},)"
            R"("inputDevices":["Mic"],"virtualMidi":{"state":"ready","name":"Orvalune Keyboard"},)"
            R"("plugins":[{"id":"vst3:00","name":"Verb","vendor":"Acme","kind":"effect","format":"vst3"}],"jobs":["mix"]})");
}

// Each status is an object whose "state" names the form, followed by the data that form has, if
// any. The remaining forms, a loading sound font and a ready virtual MIDI port with its name, are
// covered by the hello message above.
TEST(ServerMessage, StatusUnionsInTheirThreeOrFourForms) {
  using Font = protocol::SoundFontInfo;
  using Midi = native_engine::virtual_midi::VirtualMidiStatus;
  auto font = [](Font status) {
    wire::Writer out;
    protocol::write(out, status);
    return out.text();
  };
  auto midi = [](Midi status) {
    wire::Writer out;
    protocol::write(out, status);
    return out.text();
  };
  EXPECT_EQ(font({Font::Missing{}}), R"({"state":"missing"})");
  EXPECT_EQ(font({Font::Ready{}}), R"({"state":"ready"})");
  // The reason travels under "message", the same name the unavailable MIDI port uses below.
  EXPECT_EQ(font({Font::Failed{"bad"}}), R"({"state":"failed","message":"bad"})");
  EXPECT_EQ(midi({Midi::Off{}}), R"({"state":"off"})");
  EXPECT_EQ(midi({Midi::Unavailable{"why"}}), R"({"state":"unavailable","message":"why"})");
}
