// clap_abi: the CLAP 1.2 binary interface as this host speaks it, declared from the format's
// published layout: the entry, the plug-in factory and descriptor, the host and plug-in records,
// processing (audio buffers, event lists, notes, parameter values) and the extensions the host
// uses ("clap.thread-check", "clap.params", "clap.state", "clap.gui", "clap.audio-ports",
// "clap.posix-fd-support", "clap.timer-support").
//
// Every record is a plain C layout; the static_asserts pin each size and field offset on x86-64 so
// a slip in a declaration fails the build instead of a plug-in. Threads: none; declarations only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace native_engine::plugins::clap::abi {

extern "C" {

using clap_id = std::uint32_t;
// Reserved as "no id": `register_timer` stops before its counter reaches this value, so a timer
// handed to a plug-in never carries it.
inline constexpr clap_id invalid_id = 0xFFFFFFFF;

// Three 32-bit words make 12 bytes, so a record that continues with a pointer has 4 bytes of
// padding behind its version and the pointer lands at offset 16.
struct clap_version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};
// The `Host` constructor writes this into the record that plug-ins read, so it is the version this
// host claims to speak.
inline constexpr clap_version version_1_2_2{1, 2, 2};

// The version with its padding takes 16 bytes and the three function pointers 24, which gives the
// 40 bytes asserted below.
struct clap_plugin_entry {
  clap_version version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

// Nine pointers follow the padded version: 16 + 9 * 8 = 88 bytes. The strings belong to the
// plug-in's library, so text that must outlast the library has to be copied.
struct clap_plugin_descriptor {
  clap_version version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version_text;
  const char* description;
  const char* const* features;  // null-terminated list, or null
};

// The plug-in hands this record's address back with each call, and `host_data` is how the host
// finds its own object again. A plug-in may keep the pointer, so the record has to stay at one
// address until the plug-in is destroyed.
struct clap_host {
  clap_version version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version_text;
  const void* (*get_extension)(const clap_host* host, const char* extension_id);
  void (*request_restart)(const clap_host* host);
  void (*request_process)(const clap_host* host);
  void (*request_callback)(const clap_host* host);
};

// The common start of each event. It is the first member of the larger records, so a pointer to
// the header is also a pointer to the whole event; a reader checks `space_id` and `type` before it
// casts. `size` counts the whole event, header included: 40 for a note, 56 for a parameter value.
struct clap_event_header {
  std::uint32_t size;
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};
// The type numbers below have a meaning only together with this space, since another space may use
// the same numbers for other events.
inline constexpr std::uint16_t core_event_space = 0;
inline constexpr std::uint16_t event_note_on = 0;
inline constexpr std::uint16_t event_note_off = 1;
inline constexpr std::uint16_t event_param_value = 5;

// The fields up to `key` end at byte 26; the double needs a multiple of 8, so 6 bytes of padding
// put `velocity` at 32.
struct clap_event_note {
  clap_event_header header;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double velocity;
};

// Padding occurs twice here: 4 bytes after `param_id`, so that `cookie` starts at 24, and 6 bytes
// after `key`, which ends at 42, so that `value` starts at 48.
struct clap_event_param_value {
  clap_event_header header;
  clap_id param_id;
  // The pointer a plug-in gives with the parameter's `clap_param_info`, to find the parameter
  // faster. Null is allowed and leaves `param_id` to identify it; `EventList` sends null.
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// The callbacks receive the list itself, not `ctx`, so an implementation reads `ctx` from the list
// to reach the object behind it, as `EventList` does.
struct clap_input_events {
  void* ctx;
  std::uint32_t (*size)(const clap_input_events* list);
  const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

// `try_push` takes a header pointer for an event of any type; the implementation must copy what it
// wants to keep, because the event is the caller's.
struct clap_output_events {
  void* ctx;
  bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// Each data pointer leads to an array of `channel_count` channel pointers, in either 32-bit or
// 64-bit samples. Bit n of `constant_mask` speaks for channel n.
struct clap_audio_buffer {
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  std::uint64_t constant_mask;
};

struct clap_event_transport;  // never given: the host passes no transport

// One block's worth of work. `frames_count` ends at 12, so 4 bytes of padding precede `transport`;
// the two 32-bit port counts share one 8-byte slot, so `in_events` follows at 48 without a gap.
struct clap_process {
  std::int64_t steady_time;
  std::uint32_t frames_count;
  const clap_event_transport* transport;
  const clap_audio_buffer* audio_inputs;
  clap_audio_buffer* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events* in_events;
  const clap_output_events* out_events;
};

// Twelve pointers, 96 bytes. The order of the members is the contract with the plug-in's binary:
// swapping two would still compile here but call the wrong function.
struct clap_plugin {
  const clap_plugin_descriptor* desc;
  void* plugin_data;
  bool (*init)(const clap_plugin* plugin);
  void (*destroy)(const clap_plugin* plugin);
  bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames,
                   std::uint32_t max_frames);
  void (*deactivate)(const clap_plugin* plugin);
  bool (*start_processing)(const clap_plugin* plugin);
  void (*stop_processing)(const clap_plugin* plugin);
  void (*reset)(const clap_plugin* plugin);
  std::int32_t (*process)(const clap_plugin* plugin, const clap_process* process);
  const void* (*get_extension)(const clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin* plugin);
};

// Each call takes the factory itself. Descriptors are found by index below `get_plugin_count`,
// while `create_plugin` wants the id string from a descriptor, not the index.
struct clap_plugin_factory {
  std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
  const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory, std::uint32_t index);
  const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                      const char* plugin_id);
};

// The host fills this one and the plug-in calls it; the answers come from `is_main_thread` and
// `is_audio_thread` in host.cpp.
struct clap_host_thread_check {
  bool (*is_main_thread)(const clap_host* host);
  bool (*is_audio_thread)(const clap_host* host);
};

// Both sizes are part of the binary layout, not host limits: in `clap_param_info` the name fills
// bytes 16 to 271 and the module path 272 to 1295, so a change here would move the values behind
// them.
inline constexpr std::size_t name_size = 256;
inline constexpr std::size_t path_size = 1024;
// Single bits of `clap_param_info::flags`, to be tested with a mask and not by equality, as other
// bits may be set beside them.
inline constexpr std::uint32_t param_is_hidden = 1u << 2;
inline constexpr std::uint32_t param_is_readonly = 1u << 3;

struct clap_param_info {
  clap_id id;
  std::uint32_t flags;
  void* cookie;
  char name[name_size];
  char module[path_size];
  double min_value;
  double max_value;
  double default_value;
};

// Except for `count`, which bounds the index for `get_info`, and `flush`, the calls name a
// parameter by its `id`, which need not equal its index.
struct clap_plugin_params {
  std::uint32_t (*count)(const clap_plugin* plugin);
  bool (*get_info)(const clap_plugin* plugin, std::uint32_t index, clap_param_info* info);
  bool (*get_value)(const clap_plugin* plugin, clap_id id, double* value);
  // The caller owns `text` and passes its full size in bytes as `capacity`.
  bool (*value_to_text)(const clap_plugin* plugin, clap_id id, double value, char* text, std::uint32_t capacity);
  bool (*text_to_value)(const clap_plugin* plugin, clap_id id, const char* text, double* value);
  void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

// The host implements the stream and the plug-in calls it while loading state. The signed result
// carries a byte count, 0 at the end or a negative value on error, and a read may deliver less
// than was asked for.
struct clap_istream {
  void* ctx;
  std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};

// The counterpart for saving: a write may accept fewer bytes than offered, so the result is a
// count and not a yes or no.
struct clap_ostream {
  void* ctx;
  std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

struct clap_plugin_state {
  bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
  bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

// `api` tells which union member is meant. `embed_view` sets it to `window_api` and fills `x11`;
// the members overlap at offset 8, so writing one replaces the others.
struct clap_window {
  const char* api;
  union {
    void* cocoa;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
};

struct clap_gui_resize_hints;  // never asked for

// Fifteen function pointers, 120 bytes. `embed_view` uses them in a fixed order: support check,
// `create`, `get_size`, `set_parent`, then `show`; `destroy` undoes `create` and comes before
// another `create`.
struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin* plugin);
  bool (*set_scale)(const clap_plugin* plugin, double scale);
  bool (*get_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin* plugin);
  bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
  bool (*adjust_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
  bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
  void (*suggest_title)(const clap_plugin* plugin, const char* title);
  bool (*show)(const clap_plugin* plugin);
  bool (*hide)(const clap_plugin* plugin);
};

// `ports_of` takes the first port with this bit as the main one and falls back to port 0 when none
// has it.
inline constexpr std::uint32_t audio_port_is_main = 1u << 0;

// The id and the 256-byte name end at 260, where `flags` follows directly. `channel_count` ends at
// 268, so 4 bytes of padding precede the pointer, and 4 more at the end round the size up to 288.
struct clap_audio_port_info {
  clap_id id;
  char name[name_size];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;  // "mono", "stereo", or null
  clap_id in_place_pair;
};

// `is_input` picks the direction, and each direction has its own indices from 0, so a count taken
// for inputs must not bound a loop over outputs.
struct clap_plugin_audio_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info);
};

// What a registered descriptor has, in both directions of the posix-fd extension.
inline constexpr std::uint32_t posix_fd_read = 1u << 0;
// Each flag has its own bit so that one call can report several: 3 means readable and writable.
// host.cpp translates them to and from the event loop's own bits.
inline constexpr std::uint32_t posix_fd_write = 1u << 1;
inline constexpr std::uint32_t posix_fd_error = 1u << 2;

struct clap_plugin_posix_fd_support {
  void (*on_fd)(const clap_plugin* plugin, int fd, std::uint32_t flags);
};

// The host's table for the same extension id. The plug-in registers a descriptor here and is told
// of its events through its own `on_fd`.
struct clap_host_posix_fd_support {
  bool (*register_fd)(const clap_host* host, int fd, std::uint32_t flags);
  bool (*modify_fd)(const clap_host* host, int fd, std::uint32_t flags);
  bool (*unregister_fd)(const clap_host* host, int fd);
};

struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin* plugin, clap_id timer_id);
};

// `register_timer` returns the new id through `timer_id`; the same id comes back in `on_timer` and
// is what `unregister_timer` expects.
struct clap_host_timer_support {
  bool (*register_timer)(const clap_host* host, std::uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host* host, clap_id timer_id);
};

// The host's side of "clap.gui".
struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host* host);
  bool (*request_resize)(const clap_host* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host* host);
  bool (*request_hide)(const clap_host* host);
  void (*closed)(const clap_host* host, bool was_destroyed);
};

}  // extern "C"

// Ids are compared by their text, never by address, because the plug-in's library holds its own
// copy of each string.
inline constexpr const char* plugin_factory_id = "clap.plugin-factory";
inline constexpr const char* thread_check_id = "clap.thread-check";
inline constexpr const char* params_id = "clap.params";
inline constexpr const char* state_id = "clap.state";
inline constexpr const char* gui_id = "clap.gui";
inline constexpr const char* audio_ports_id = "clap.audio-ports";
inline constexpr const char* posix_fd_support_id = "clap.posix-fd-support";
inline constexpr const char* timer_support_id = "clap.timer-support";
// The embedding window system here; a Windows build would name "win32".
inline constexpr const char* window_api = "x11";

// ---- layout checks (x86-64) ----

static_assert(sizeof(clap_version) == 12);
// Size and offsets are checked together because the size alone cannot notice two members of equal
// size that changed places.
static_assert(sizeof(clap_plugin_entry) == 40);
static_assert(offsetof(clap_plugin_entry, init) == 16);
static_assert(offsetof(clap_plugin_entry, deinit) == 24);
static_assert(offsetof(clap_plugin_entry, get_factory) == 32);

static_assert(sizeof(clap_plugin_descriptor) == 88);
static_assert(offsetof(clap_plugin_descriptor, id) == 16);
static_assert(offsetof(clap_plugin_descriptor, name) == 24);
static_assert(offsetof(clap_plugin_descriptor, vendor) == 32);
static_assert(offsetof(clap_plugin_descriptor, version_text) == 64);
static_assert(offsetof(clap_plugin_descriptor, features) == 80);

static_assert(sizeof(clap_host) == 88);
static_assert(offsetof(clap_host, host_data) == 16);
static_assert(offsetof(clap_host, name) == 24);
static_assert(offsetof(clap_host, version_text) == 48);
static_assert(offsetof(clap_host, get_extension) == 56);
static_assert(offsetof(clap_host, request_callback) == 80);

// No padding here: 4 + 4 + 2 + 2 + 4 = 16, so the fields of a derived event start right at 16.
static_assert(sizeof(clap_event_header) == 16);
static_assert(offsetof(clap_event_header, time) == 4);
static_assert(offsetof(clap_event_header, space_id) == 8);
static_assert(offsetof(clap_event_header, type) == 10);
static_assert(offsetof(clap_event_header, flags) == 12);

static_assert(sizeof(clap_event_note) == 40);
static_assert(offsetof(clap_event_note, note_id) == 16);
static_assert(offsetof(clap_event_note, port_index) == 20);
static_assert(offsetof(clap_event_note, channel) == 22);
static_assert(offsetof(clap_event_note, key) == 24);
static_assert(offsetof(clap_event_note, velocity) == 32);

static_assert(sizeof(clap_event_param_value) == 56);
static_assert(offsetof(clap_event_param_value, param_id) == 16);
static_assert(offsetof(clap_event_param_value, cookie) == 24);
static_assert(offsetof(clap_event_param_value, note_id) == 32);
static_assert(offsetof(clap_event_param_value, port_index) == 36);
static_assert(offsetof(clap_event_param_value, channel) == 38);
static_assert(offsetof(clap_event_param_value, key) == 40);
static_assert(offsetof(clap_event_param_value, value) == 48);

static_assert(sizeof(clap_input_events) == 24);
static_assert(sizeof(clap_output_events) == 16);

static_assert(sizeof(clap_audio_buffer) == 32);
static_assert(offsetof(clap_audio_buffer, channel_count) == 16);
static_assert(offsetof(clap_audio_buffer, latency) == 20);
static_assert(offsetof(clap_audio_buffer, constant_mask) == 24);

static_assert(sizeof(clap_process) == 64);
static_assert(offsetof(clap_process, frames_count) == 8);
static_assert(offsetof(clap_process, transport) == 16);
static_assert(offsetof(clap_process, audio_inputs) == 24);
static_assert(offsetof(clap_process, audio_outputs) == 32);
static_assert(offsetof(clap_process, audio_inputs_count) == 40);
static_assert(offsetof(clap_process, audio_outputs_count) == 44);
static_assert(offsetof(clap_process, in_events) == 48);
static_assert(offsetof(clap_process, out_events) == 56);

static_assert(sizeof(clap_plugin) == 96);
static_assert(offsetof(clap_plugin, init) == 16);
static_assert(offsetof(clap_plugin, activate) == 32);
static_assert(offsetof(clap_plugin, start_processing) == 48);
static_assert(offsetof(clap_plugin, process) == 72);
static_assert(offsetof(clap_plugin, get_extension) == 80);
static_assert(offsetof(clap_plugin, on_main_thread) == 88);

static_assert(sizeof(clap_plugin_factory) == 24);
static_assert(sizeof(clap_host_thread_check) == 16);

// The sum is 16 + 256 + 1024 + 3 * 8 = 1320.
static_assert(sizeof(clap_param_info) == 1320);
static_assert(offsetof(clap_param_info, flags) == 4);
static_assert(offsetof(clap_param_info, cookie) == 8);
static_assert(offsetof(clap_param_info, name) == 16);
static_assert(offsetof(clap_param_info, module) == 272);
static_assert(offsetof(clap_param_info, min_value) == 1296);
static_assert(offsetof(clap_param_info, default_value) == 1312);
static_assert(sizeof(clap_plugin_params) == 48);

static_assert(sizeof(clap_istream) == 16);
static_assert(sizeof(clap_ostream) == 16);
static_assert(sizeof(clap_plugin_state) == 16);

static_assert(sizeof(clap_window) == 16);
static_assert(offsetof(clap_window, x11) == 8);
static_assert(sizeof(clap_plugin_gui) == 120);
static_assert(offsetof(clap_plugin_gui, get_size) == 40);
static_assert(offsetof(clap_plugin_gui, set_parent) == 80);
static_assert(offsetof(clap_plugin_gui, show) == 104);

static_assert(sizeof(clap_audio_port_info) == 288);
static_assert(offsetof(clap_audio_port_info, flags) == 260);
static_assert(offsetof(clap_audio_port_info, channel_count) == 264);
static_assert(offsetof(clap_audio_port_info, port_type) == 272);
static_assert(offsetof(clap_audio_port_info, in_place_pair) == 280);
static_assert(sizeof(clap_plugin_audio_ports) == 16);
static_assert(sizeof(clap_plugin_posix_fd_support) == 8);
static_assert(sizeof(clap_host_posix_fd_support) == 24);
static_assert(sizeof(clap_plugin_timer_support) == 8);
static_assert(sizeof(clap_host_timer_support) == 16);
// Five function pointers of 8 bytes.
static_assert(sizeof(clap_host_gui) == 40);
static_assert(offsetof(clap_host_gui, request_resize) == 8);
static_assert(offsetof(clap_host_gui, closed) == 32);

}  // namespace native_engine::plugins::clap::abi
