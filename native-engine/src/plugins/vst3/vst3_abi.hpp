// vst3::abi: the binary interface that the host speaks with VST 3 plug-ins on Linux x86-64, declared
// from the format's published facts: result codes, 16-byte class and interface IDs (written in the
// non-COM byte order: each 32-bit word of an ID most significant byte first), the structures that
// cross the boundary, and every interface as a table of function pointers whose first argument is
// the object itself (the plain C calling convention; Linux has no __stdcall).
//
// An interface pointer points at an object whose first member is its table. Each table starts with
// the three FUnknown slots, then its base interface's slots, then its own, in declared order.
// Sizes and offsets are checked below, so a slip in a declaration fails the build.
//
// Threads: declarations only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace native_engine::plugins::vst3::abi {

using tresult = std::int32_t;
using TBool = std::uint8_t;
using char16 = char16_t;
using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;
using String128 = char16[128];
using FIDString = const char*;  // a zero-terminated 8-bit text
using Tuid = std::array<std::uint8_t, 16>;

// Result codes of the Linux build of the format.
inline constexpr tresult kResultOk = 0;
// Same value as kResultOk, so a yes answer is zero. Test a result by comparing it with a constant:
// used as a plain condition, 0 reads as false and turns success into failure.
inline constexpr tresult kResultTrue = 0;
// Not zero but not an error either: questions such as canResize answer "no" with it.
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;

// An ID from its four 32-bit words, in the non-COM byte order.
constexpr Tuid make_uid(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // Cleared first because a constexpr function before C++20 may not leave a local uninitialised;
  // the loops then overwrite all 16 bytes.
  Tuid id{};
  const std::uint32_t words[4] = {a, b, c, d};
  // Word w fills bytes 4w to 4w+3, and the shift falls 24, 16, 8, 0. For 0x22888DDB as the first
  // word, id[0] to id[3] become 22, 88, 8D, DB. Shifting instead of copying memory keeps this
  // order on a little-endian machine, where a copy would store DB first.
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) id[w * 4 + i] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * i));
  return id;
}

// The IDs are compared as 16 raw bytes, so one wrong digit gives no build error; the query for
// that interface just fails at run time.
inline constexpr Tuid kFUnknownIid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
inline constexpr Tuid kIPluginBaseIid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr Tuid kIPluginFactoryIid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Tuid kIPluginFactory2Iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
inline constexpr Tuid kIPluginFactory3Iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
inline constexpr Tuid kIComponentIid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
inline constexpr Tuid kIAudioProcessorIid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr Tuid kIEditControllerIid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr Tuid kIConnectionPointIid = make_uid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
inline constexpr Tuid kIPlugViewIid = make_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr Tuid kIPlugFrameIid = make_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
// Steinberg::Linux: the run loop a host lends editors, and the handlers it runs.
inline constexpr Tuid kIRunLoopIid = make_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
inline constexpr Tuid kIEventHandlerIid = make_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
inline constexpr Tuid kITimerHandlerIid = make_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
inline constexpr Tuid kIHostApplicationIid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
inline constexpr Tuid kIComponentHandlerIid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
inline constexpr Tuid kIEventListIid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
inline constexpr Tuid kIParameterChangesIid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr Tuid kIParamValueQueueIid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
inline constexpr Tuid kIBStreamIid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr Tuid kIAttributeListIid = make_uid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
inline constexpr Tuid kIMessageIid = make_uid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);

// Texts of the format.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";

// Enumerations, as their 32-bit values.
enum MediaType : std::int32_t { kAudio = 0, kEvent = 1 };
// These enums are unscoped so that their values convert implicitly to the plain integer fields and
// arguments below. Their enumerators therefore share the namespace, and a new one needs a name not
// used by another.
enum BusDirection : std::int32_t { kInput = 0, kOutput = 1 };
enum ProcessMode : std::int32_t { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
enum SymbolicSampleSize : std::int32_t { kSample32 = 0, kSample64 = 1 };
enum SeekMode : std::int32_t { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };
// Two bytes wide, to match Event::type, which it is stored in.
enum EventType : std::uint16_t { kNoteOnEvent = 0, kNoteOffEvent = 1 };
// Single bits to be tested with &: a parameter that is both automatable and hidden has flags 1 +
// 16 = 17, so comparing for equality would miss it.
enum ParameterFlags : std::int32_t { kCanAutomate = 1 << 0, kIsReadOnly = 1 << 1, kIsHidden = 1 << 4 };
enum BusType : std::int32_t { kMain = 0, kAux = 1 };
enum BusFlags : std::uint32_t { kDefaultActive = 1 << 0 };
// An arrangement is a set of speakers, one bit each: its channel count is the number of bits set.
inline constexpr SpeakerArrangement kStereo = 0x3;        // left and right
// One bit set, so one channel, although the number itself is far larger than kStereo: never
// compare arrangements by size.
inline constexpr SpeakerArrangement kMono = 1ull << 19;   // the mono speaker

// ---- structures ----

struct PFactoryInfo {
  // The texts are fixed arrays filled by the plug-in. Nothing in the type ensures a terminating
  // zero, so a reader has to stop at the array's size.
  char vendor[64];
  char url[256];
  char email[128];
  std::int32_t flags;
};

struct PClassInfo {
  std::uint8_t cid[16];
  std::int32_t cardinality;
  char category[32];
  char name[64];
};

// Repeats the fields of PClassInfo at the same offsets up to `name`, then adds its own from byte
// 116.
struct PClassInfo2 {
  std::uint8_t cid[16];
  std::int32_t cardinality;
  char category[32];
  char name[64];
  std::uint32_t classFlags;
  char subCategories[128];
  char vendor[64];
  char version[64];
  char sdkVersion[64];
};

struct ProcessSetup {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  // Three 32-bit fields end at byte 12; the compiler then leaves 4 bytes of padding so that the
  // double starts at 16. Packing this structure would shift the sample rate for the plug-in.
  std::int32_t maxSamplesPerBlock;
  double sampleRate;
};

struct AudioBusBuffers {
  std::int32_t numChannels;
  // One bit per channel, the lowest bit for channel 0: with two channels, 0x3 marks both as
  // silent.
  std::uint64_t silenceFlags;
  // Points to an array of numChannels pointers, each to one channel's samples; the samples are not
  // interleaved.
  float** channelBuffers32;  // shares its place with the 64-bit form, which this host never uses
};

struct NoteOnEvent {
  std::int16_t channel;
  std::int16_t pitch;
  // Here tuning comes before velocity, while NoteOffEvent has velocity at this offset. Filling one
  // kind through the other's member would swap meanings without any error.
  float tuning;
  float velocity;
  std::int32_t length;
  std::int32_t noteId;
};

struct NoteOffEvent {
  std::int16_t channel;
  std::int16_t pitch;
  float velocity;
  std::int32_t noteId;
  float tuning;
};

struct Event {
  std::int32_t busIndex;
  std::int32_t sampleOffset;
  double ppqPosition;
  std::uint16_t flags;
  std::uint16_t type;
  // `type` tells which member is valid. The alignas(8) inside is what puts the union at byte 24:
  // the two note structures need only 4-byte alignment, so without it the union would start at
  // byte 20, right after `type`.
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    // The largest kinds (texts of note expressions) take 24 bytes with a pointer's alignment.
    alignas(8) std::uint8_t space[24];
  };
};

struct ParameterInfo {
  ParamID id;
  // A String128 is 128 two-byte units, 256 bytes. Three of them after the 4-byte id end at 4 + 768
  // = 772, where stepCount begins.
  String128 title;
  String128 shortTitle;
  String128 units;
  std::int32_t stepCount;
  ParamValue defaultNormalizedValue;
  std::int32_t unitId;
  std::int32_t flags;
};

// Holds edges, not a size: width is right - left and height is bottom - top. With left 10 and
// right 410 the view is 400 wide.
struct ViewRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

struct BusInfo {
  std::int32_t mediaType;
  std::int32_t direction;
  std::int32_t channelCount;
  String128 name;
  std::int32_t busType;
  std::uint32_t flags;
};

// Declared ahead because ProcessData needs only pointers to them; their tables come later.
struct IParameterChanges;
struct IEventList;

struct ProcessData {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t numSamples;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  // Five 32-bit fields take 20 bytes, then 4 of padding put this first pointer at 24. It points to
  // numInputs bus records in a row, and `outputs` to numOutputs of them.
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  // Untyped because the context's layout is not declared here; the slot must stay so that the
  // structure keeps its 80 bytes.
  void* processContext;
};

// ---- interfaces ----

struct FUnknown;
struct IBStream;
struct IAttributeList;
struct IMessage;
struct IConnectionPoint;
struct IComponentHandler;
struct IParamValueQueue;
struct IPlugView;

struct FUnknownVtbl {
  // `iid` is 16 raw bytes, not text. On success `obj` receives an interface pointer that carries
  // its own reference, which the caller gives back with release.
  tresult (*queryInterface)(FUnknown* self, const std::uint8_t* iid, void** obj);
  std::uint32_t (*addRef)(FUnknown* self);
  std::uint32_t (*release)(FUnknown* self);
};
struct FUnknown {
  // Being the first member, it lies at the same address in every interface object, so a pointer to
  // another interface can be cast to FUnknown* to reach the first three slots.
  const FUnknownVtbl* vtbl;
};

struct IPluginBaseVtbl {
  // The base table is embedded by value, which lays its three slots at bytes 0, 8 and 16 and
  // starts the own ones at 24. A pointer to it here would break every table built on this one.
  FUnknownVtbl unknown;
  // No object type is declared for this interface, so `self` is an FUnknown*: callers cast the
  // component or controller pointer and reach the function through its table's `base`.
  tresult (*initialize)(FUnknown* self, FUnknown* context);
  tresult (*terminate)(FUnknown* self);
};

struct IPluginFactory;
struct IPluginFactoryVtbl {
  FUnknownVtbl unknown;
  tresult (*getFactoryInfo)(IPluginFactory* self, PFactoryInfo* info);
  // Returns the count itself, not a result code. Indices for getClassInfo run from 0 to count - 1.
  std::int32_t (*countClasses)(IPluginFactory* self);
  tresult (*getClassInfo)(IPluginFactory* self, std::int32_t index, PClassInfo* info);
  // Both IDs are 16 raw bytes despite the text type. They may contain zeros, as
  // kIPluginFactory2Iid does in its first byte, so they must not be measured or copied as strings.
  tresult (*createInstance)(IPluginFactory* self, FIDString cid, FIDString iid, void** obj);
};
struct IPluginFactory {
  const IPluginFactoryVtbl* vtbl;
};

struct IPluginFactory2;
struct IPluginFactory2Vtbl {
  // Slots 0 to 6 are the older factory's. Ask for this interface with queryInterface and do not
  // cast a plain factory pointer, whose table may end before slot 7.
  IPluginFactoryVtbl factory;
  tresult (*getClassInfo2)(IPluginFactory2* self, std::int32_t index, PClassInfo2* info);
};
struct IPluginFactory2 {
  const IPluginFactory2Vtbl* vtbl;
};

struct IPluginFactory3;
struct IPluginFactory3Vtbl {
  IPluginFactory2Vtbl factory2;
  // Has to stay although it is not called: it holds slot 8, so that setHostContext lands in slot
  // 9.
  tresult (*getClassInfoUnicode)(IPluginFactory3* self, std::int32_t index, void* info);  // never called
  tresult (*setHostContext)(IPluginFactory3* self, FUnknown* context);
};
struct IPluginFactory3 {
  const IPluginFactory3Vtbl* vtbl;
};

struct IComponent;
struct IComponentVtbl {
  IPluginBaseVtbl base;
  // `classId` is the caller's buffer and must have room for 16 bytes.
  tresult (*getControllerClassId)(IComponent* self, std::uint8_t* classId);
  tresult (*setIoMode)(IComponent* self, std::int32_t mode);
  std::int32_t (*getBusCount)(IComponent* self, std::int32_t type, std::int32_t dir);
  tresult (*getBusInfo)(IComponent* self, std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo* bus);
  tresult (*getRoutingInfo)(IComponent* self, void* inInfo, void* outInfo);
  tresult (*activateBus)(IComponent* self, std::int32_t type, std::int32_t dir, std::int32_t index, TBool state);
  tresult (*setActive)(IComponent* self, TBool state);
  // setState reads from the given stream and getState writes to it. A stream just written stands
  // at its end, so it has to be rewound before it is handed on for reading.
  tresult (*setState)(IComponent* self, IBStream* state);
  tresult (*getState)(IComponent* self, IBStream* state);
};
struct IComponent {
  const IComponentVtbl* vtbl;
};

struct IAudioProcessor;
struct IAudioProcessorVtbl {
  // Derives from FUnknown directly, so initialize and terminate are absent here and are reached
  // through the component.
  FUnknownVtbl unknown;
  tresult (*setBusArrangements)(IAudioProcessor* self, SpeakerArrangement* inputs, std::int32_t numIns,
                                SpeakerArrangement* outputs, std::int32_t numOuts);
  tresult (*getBusArrangement)(IAudioProcessor* self, std::int32_t dir, std::int32_t index, SpeakerArrangement* arr);
  tresult (*canProcessSampleSize)(IAudioProcessor* self, std::int32_t symbolicSampleSize);
  std::uint32_t (*getLatencySamples)(IAudioProcessor* self);
  // Belongs before the component's setActive(1); setProcessing(1) and the process calls follow,
  // and shutdown goes in the opposite order.
  tresult (*setupProcessing)(IAudioProcessor* self, ProcessSetup* setup);
  tresult (*setProcessing)(IAudioProcessor* self, TBool state);
  // Runs on the audio thread, with numSamples no larger than the maxSamplesPerBlock given to
  // setupProcessing.
  tresult (*process)(IAudioProcessor* self, ProcessData* data);
  std::uint32_t (*getTailSamples)(IAudioProcessor* self);
};
struct IAudioProcessor {
  const IAudioProcessorVtbl* vtbl;
};

struct IEditController;
struct IEditControllerVtbl {
  IPluginBaseVtbl base;
  // Takes the component's state, as written by IComponent's getState, so that the controller shows
  // the same values. The next two slots deal with the controller's own, separate state.
  tresult (*setComponentState)(IEditController* self, IBStream* state);
  tresult (*setState)(IEditController* self, IBStream* state);
  tresult (*getState)(IEditController* self, IBStream* state);
  std::int32_t (*getParameterCount)(IEditController* self);
  tresult (*getParameterInfo)(IEditController* self, std::int32_t index, ParameterInfo* info);
  // `string` is a String128 supplied by the caller; the pointer type no longer shows that 128
  // units of room are expected.
  tresult (*getParamStringByValue)(IEditController* self, ParamID id, ParamValue normalized, char16* string);
  tresult (*getParamValueByString)(IEditController* self, ParamID id, char16* string, ParamValue* normalized);
  // This and the next two return the value itself, so they have no way to report an unknown id.
  ParamValue (*normalizedParamToPlain)(IEditController* self, ParamID id, ParamValue normalized);
  ParamValue (*plainParamToNormalized)(IEditController* self, ParamID id, ParamValue plain);
  ParamValue (*getParamNormalized)(IEditController* self, ParamID id);
  // Changes only what the controller holds and shows. The processor learns of a new value through
  // ProcessData's inputParameterChanges.
  tresult (*setParamNormalized)(IEditController* self, ParamID id, ParamValue value);
  tresult (*setComponentHandler)(IEditController* self, IComponentHandler* handler);
  // Returns a pointer rather than a code: null means there is no editor, otherwise the caller owns
  // one reference.
  IPlugView* (*createView)(IEditController* self, FIDString name);
};
struct IEditController {
  const IEditControllerVtbl* vtbl;
};

struct IConnectionPointVtbl {
  FUnknownVtbl unknown;
  // Links one direction only, so joining a component and its controller takes a call on each with
  // the other as argument, and disconnect likewise.
  tresult (*connect)(IConnectionPoint* self, IConnectionPoint* other);
  tresult (*disconnect)(IConnectionPoint* self, IConnectionPoint* other);
  tresult (*notify)(IConnectionPoint* self, IMessage* message);
};
struct IConnectionPoint {
  const IConnectionPointVtbl* vtbl;
};

struct IPlugViewVtbl {
  FUnknownVtbl unknown;
  tresult (*isPlatformTypeSupported)(IPlugView* self, FIDString type);
  // On X11 `parent` is the window id itself turned into a pointer value, not the address of one,
  // and `type` is kPlatformTypeX11EmbedWindowID.
  tresult (*attached)(IPlugView* self, void* parent, FIDString type);
  tresult (*removed)(IPlugView* self);
  tresult (*onWheel)(IPlugView* self, float distance);
  tresult (*onKeyDown)(IPlugView* self, char16 key, std::int16_t keyCode, std::int16_t modifiers);
  tresult (*onKeyUp)(IPlugView* self, char16 key, std::int16_t keyCode, std::int16_t modifiers);
  tresult (*getSize)(IPlugView* self, ViewRect* size);
  tresult (*onSize)(IPlugView* self, ViewRect* newSize);
  tresult (*onFocus)(IPlugView* self, TBool state);
  // Typed as FUnknown*, so the host casts its IPlugFrame to pass it; null takes the frame away
  // again.
  tresult (*setFrame)(IPlugView* self, FUnknown* frame);
  tresult (*canResize)(IPlugView* self);
  // `rect` goes both ways: the plug-in may change the proposed rectangle to one that it accepts.
  tresult (*checkSizeConstraint)(IPlugView* self, ViewRect* rect);
};
struct IPlugView {
  const IPlugViewVtbl* vtbl;
};

// Interfaces that the host implements.

struct IPlugFrame;
struct IPlugFrameVtbl {
  FUnknownVtbl unknown;
  // Called by the plug-in to ask for a new size; the host resizes its window and then answers
  // through the view's onSize.
  tresult (*resizeView)(IPlugFrame* self, IPlugView* view, ViewRect* newSize);
};
struct IPlugFrame {
  const IPlugFrameVtbl* vtbl;
};

// A plug-in's handlers, which the host's run loop calls on the main thread.
struct IEventHandler;
struct IEventHandlerVtbl {
  FUnknownVtbl unknown;
  void (*onFDIsSet)(IEventHandler* self, int fd);
};
struct IEventHandler {
  const IEventHandlerVtbl* vtbl;
};

struct ITimerHandler;
struct ITimerHandlerVtbl {
  FUnknownVtbl unknown;
  void (*onTimer)(ITimerHandler* self);
};
struct ITimerHandler {
  const ITimerHandlerVtbl* vtbl;
};

struct IRunLoop;
struct IRunLoopVtbl {
  FUnknownVtbl unknown;
  tresult (*registerEventHandler)(IRunLoop* self, IEventHandler* handler, int fd);
  // Carries no file descriptor, so the host has to find the registration by the handler's pointer
  // alone.
  tresult (*unregisterEventHandler)(IRunLoop* self, IEventHandler* handler);
  tresult (*registerTimer)(IRunLoop* self, ITimerHandler* handler, std::uint64_t milliseconds);
  tresult (*unregisterTimer)(IRunLoop* self, ITimerHandler* handler);
};
struct IRunLoop {
  const IRunLoopVtbl* vtbl;
};

struct IHostApplication;
struct IHostApplicationVtbl {
  FUnknownVtbl unknown;
  tresult (*getName)(IHostApplication* self, char16* name);
  // IDs are byte pointers here, while the factory's createInstance takes the same 16 bytes as
  // FIDString.
  tresult (*createInstance)(IHostApplication* self, const std::uint8_t* cid, const std::uint8_t* iid, void** obj);
};
struct IHostApplication {
  const IHostApplicationVtbl* vtbl;
};

struct IComponentHandlerVtbl {
  FUnknownVtbl unknown;
  // One gesture is beginEdit, any number of performEdit calls and endEdit, all with the same id.
  tresult (*beginEdit)(IComponentHandler* self, ParamID id);
  tresult (*performEdit)(IComponentHandler* self, ParamID id, ParamValue valueNormalized);
  tresult (*endEdit)(IComponentHandler* self, ParamID id);
  tresult (*restartComponent)(IComponentHandler* self, std::int32_t flags);
};
struct IComponentHandler {
  const IComponentHandlerVtbl* vtbl;
};

struct IEventListVtbl {
  FUnknownVtbl unknown;
  std::int32_t (*getEventCount)(IEventList* self);
  // Fills the caller's Event; valid indices run from 0 to getEventCount - 1.
  tresult (*getEvent)(IEventList* self, std::int32_t index, Event* e);
  tresult (*addEvent)(IEventList* self, Event* e);
};
struct IEventList {
  const IEventListVtbl* vtbl;
};

struct IParameterChangesVtbl {
  FUnknownVtbl unknown;
  std::int32_t (*getParameterCount)(IParameterChanges* self);
  IParamValueQueue* (*getParameterData)(IParameterChanges* self, std::int32_t index);
  // Takes the id by address and writes the queue's position to `index`; the queue is the return
  // value, so failure shows as null.
  IParamValueQueue* (*addParameterData)(IParameterChanges* self, const ParamID* id, std::int32_t* index);
};
struct IParameterChanges {
  const IParameterChangesVtbl* vtbl;
};

struct IParamValueQueueVtbl {
  FUnknownVtbl unknown;
  ParamID (*getParameterId)(IParamValueQueue* self);
  std::int32_t (*getPointCount)(IParamValueQueue* self);
  // The offset counts samples from the start of the block being processed, and the value is
  // normalized, 0 to 1.
  tresult (*getPoint)(IParamValueQueue* self, std::int32_t index, std::int32_t* sampleOffset, ParamValue* value);
  tresult (*addPoint)(IParamValueQueue* self, std::int32_t sampleOffset, ParamValue value, std::int32_t* index);
};
struct IParamValueQueue {
  const IParamValueQueueVtbl* vtbl;
};

struct IBStreamVtbl {
  FUnknownVtbl unknown;
  // The count may be null when the caller does not need it, so an implementation has to check
  // before writing it. The same holds for write, and for the result of seek.
  tresult (*read)(IBStream* self, void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead);
  tresult (*write)(IBStream* self, void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten);
  // `mode` is a SeekMode that says what `pos` is counted from: in a 100-byte stream, -10 with
  // kIBSeekEnd leads to position 90.
  tresult (*seek)(IBStream* self, std::int64_t pos, std::int32_t mode, std::int64_t* result);
  tresult (*tell)(IBStream* self, std::int64_t* pos);
};
struct IBStream {
  const IBStreamVtbl* vtbl;
};

struct IAttributeListVtbl {
  FUnknownVtbl unknown;
  tresult (*setInt)(IAttributeList* self, const char* id, std::int64_t value);
  tresult (*getInt)(IAttributeList* self, const char* id, std::int64_t* value);
  tresult (*setFloat)(IAttributeList* self, const char* id, double value);
  tresult (*getFloat)(IAttributeList* self, const char* id, double* value);
  tresult (*setString)(IAttributeList* self, const char* id, const char16* string);
  // The size is in bytes, not characters: a String128 buffer is passed as 256.
  tresult (*getString)(IAttributeList* self, const char* id, char16* string, std::uint32_t sizeInBytes);
  tresult (*setBinary)(IAttributeList* self, const char* id, const void* data, std::uint32_t sizeInBytes);
  // Hands out a pointer to the list's own data instead of copying, so the caller must not free it.
  tresult (*getBinary)(IAttributeList* self, const char* id, const void** data, std::uint32_t* sizeInBytes);
};
struct IAttributeList {
  const IAttributeListVtbl* vtbl;
};

struct IMessageVtbl {
  FUnknownVtbl unknown;
  FIDString (*getMessageID)(IMessage* self);
  void (*setMessageID)(IMessage* self, FIDString id);
  IAttributeList* (*getAttributes)(IMessage* self);
};
struct IMessage {
  const IMessageVtbl* vtbl;
};

// The exports of a bundle's library.
using ModuleEntryFn = bool (*)(void* library_handle);
using ModuleExitFn = bool (*)();
using GetPluginFactoryFn = IPluginFactory* (*)();

// ---- checks ----

inline constexpr std::size_t kSlot = sizeof(void*);
// `index` counts from 0 and includes the embedded base slots: at 8 bytes a slot, index 9 means
// byte 72. A slot added or dropped before the named one fails the check; the order among the
// earlier slots rests on the declaration alone.
#define ORVALUNE_VST3_SLOT(table, member, index) static_assert(offsetof(table, member) == (index) * kSlot)

static_assert(sizeof(Tuid) == 16);
// 64 + 256 + 128 bytes of text and 4 of flags, with no padding.
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(sizeof(PClassInfo) == 116);
static_assert(offsetof(PClassInfo, category) == 20 && offsetof(PClassInfo, name) == 52);
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, classFlags) == 116 && offsetof(PClassInfo2, subCategories) == 120);
static_assert(offsetof(PClassInfo2, vendor) == 248 && offsetof(PClassInfo2, sdkVersion) == 376);
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8);
static_assert(offsetof(AudioBusBuffers, channelBuffers32) == 16);
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24);
static_assert(offsetof(ProcessData, inputEvents) == 56 && offsetof(ProcessData, processContext) == 72);
static_assert(sizeof(NoteOnEvent) == 20 && sizeof(NoteOffEvent) == 16);
static_assert(sizeof(Event) == 48);
static_assert(offsetof(Event, ppqPosition) == 8 && offsetof(Event, flags) == 16 && offsetof(Event, type) == 18);
// Proves the 4 padding bytes after `type`. The size check alone would not, since 20 + 24 bytes
// also round up to 48.
static_assert(offsetof(Event, noteOn) == 24);
static_assert(sizeof(ParameterInfo) == 792);
static_assert(offsetof(ParameterInfo, title) == 4 && offsetof(ParameterInfo, units) == 516);
static_assert(offsetof(ParameterInfo, stepCount) == 772 && offsetof(ParameterInfo, defaultNormalizedValue) == 776);
static_assert(offsetof(ParameterInfo, unitId) == 784 && offsetof(ParameterInfo, flags) == 788);
static_assert(sizeof(ViewRect) == 16);
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, busType) == 268 && offsetof(BusInfo, flags) == 272);

ORVALUNE_VST3_SLOT(FUnknownVtbl, release, 2);
ORVALUNE_VST3_SLOT(IPluginBaseVtbl, terminate, 4);
ORVALUNE_VST3_SLOT(IPluginFactoryVtbl, createInstance, 6);
ORVALUNE_VST3_SLOT(IPluginFactory2Vtbl, getClassInfo2, 7);
// 3 slots from FUnknown, 4 from the factory and 1 from its second form fill 0 to 7, and
// getClassInfoUnicode takes 8.
ORVALUNE_VST3_SLOT(IPluginFactory3Vtbl, setHostContext, 9);
ORVALUNE_VST3_SLOT(IComponentVtbl, getControllerClassId, 5);
ORVALUNE_VST3_SLOT(IComponentVtbl, getState, 13);
ORVALUNE_VST3_SLOT(IAudioProcessorVtbl, setupProcessing, 7);
ORVALUNE_VST3_SLOT(IAudioProcessorVtbl, getTailSamples, 10);
// Three FUnknown slots and two of the plug-in base come first, so the controller's own begin at 5.
ORVALUNE_VST3_SLOT(IEditControllerVtbl, setComponentState, 5);
ORVALUNE_VST3_SLOT(IEditControllerVtbl, normalizedParamToPlain, 12);
ORVALUNE_VST3_SLOT(IEditControllerVtbl, createView, 17);
ORVALUNE_VST3_SLOT(IConnectionPointVtbl, notify, 5);
ORVALUNE_VST3_SLOT(IPlugViewVtbl, getSize, 9);
ORVALUNE_VST3_SLOT(IPlugViewVtbl, checkSizeConstraint, 14);
ORVALUNE_VST3_SLOT(IHostApplicationVtbl, createInstance, 4);
ORVALUNE_VST3_SLOT(IPlugFrameVtbl, resizeView, 3);
ORVALUNE_VST3_SLOT(IEventHandlerVtbl, onFDIsSet, 3);
ORVALUNE_VST3_SLOT(ITimerHandlerVtbl, onTimer, 3);
ORVALUNE_VST3_SLOT(IRunLoopVtbl, unregisterTimer, 6);
ORVALUNE_VST3_SLOT(IComponentHandlerVtbl, restartComponent, 6);
ORVALUNE_VST3_SLOT(IEventListVtbl, addEvent, 5);
ORVALUNE_VST3_SLOT(IParameterChangesVtbl, addParameterData, 5);
ORVALUNE_VST3_SLOT(IParamValueQueueVtbl, addPoint, 6);
ORVALUNE_VST3_SLOT(IBStreamVtbl, tell, 6);
ORVALUNE_VST3_SLOT(IAttributeListVtbl, getBinary, 10);
ORVALUNE_VST3_SLOT(IMessageVtbl, getAttributes, 5);
#undef ORVALUNE_VST3_SLOT

}  // namespace native_engine::plugins::vst3::abi
