/* A CLAP plug-in library for the host's tests: a sine instrument (one sine per held key), a gain
 * effect and a class with an odd name, with parameters (one hidden, one read-only, one whose value
 * is never written), state, and an X11 editor that makes a child window. The editor lives on the
 * host's event loop ("clap.posix-fd-support" for its X connection, "clap.timer-support") and maps
 * and draws its window only once the host, as the embedding side, sends XEmbed's embedded notice.
 * Everything it is told and sees goes into one record (fixture_record.h).
 *
 * FIXTURE_PORTS builds the library of port classes instead, which declare "clap.audio-ports" as
 * real plug-ins do: an instrument with a stereo input and output (as the format's template has)
 * that reads its input, and an effect with a mono input and output. Every block is checked against
 * the declared ports; one with fewer ports or channels is counted and not read.
 *
 * Compile-time variants break the library entry for the loading tests:
 *   FIXTURE_NO_ENTRY, FIXTURE_ENTRY_NO_INIT, FIXTURE_ENTRY_INIT_FAILS, FIXTURE_ENTRY_NO_FACTORY,
 *   FIXTURE_ENTRY_NO_PLUGIN_FACTORY; FIXTURE_ENTRY_CRASHES ends the loading process by a signal.
 * FIXTURE_UNLOAD_CRASHES works, but ends the process by a signal when the library is unloaded
 * (as the clean-up of exit() does with every library still loaded).
 *
 * Loaded by a program, it takes its editor's reported size from ORVALUNE_FIXTURE_GUI_SIZE
 * ("{width}x{height}") and the size it asks for once embedded from ORVALUNE_FIXTURE_RESIZE.
 *
 * The interface tables below are this file's own, written from the format's published layout. */
#include <X11/Xlib.h>
#include <math.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "fixture_record.h"

/* Keeps the marked symbols visible to a loader even when the rest of the library is built with
   hidden visibility. */
#define EXPORT __attribute__((visibility("default")))
/* Each variant leaves some of the entry unused. */
#define MAYBE_UNUSED __attribute__((unused))

/* ---- the plug-in interface, as this plug-in sees it ---- */

typedef struct { uint32_t major, minor, revision; } version_t;

/* The order and types of the fields are the binary interface, here and in the tables below. Host
   and plug-in are compiled apart, so a moved or resized field would make every later pointer be
   read from the wrong place. */
typedef struct host_t {
  version_t version;
  void *host_data;
  const char *name, *vendor, *url, *version_text;
  const void *(*get_extension)(const struct host_t *, const char *);
  void (*request_restart)(const struct host_t *);
  void (*request_process)(const struct host_t *);
  void (*request_callback)(const struct host_t *);
} host_t;

typedef struct {
  bool (*is_main_thread)(const host_t *);
  bool (*is_audio_thread)(const host_t *);
} thread_check_t;

typedef struct {
  version_t version;
  const char *id, *name, *vendor, *url, *manual_url, *support_url, *version_text, *description;
  const char *const *features;
} descriptor_t;

/* Comes first in both event structs, so a pointer to it can be cast to the full event once its
   type is known. take_event relies on this and looks at the type before it casts. */
typedef struct {
  uint32_t size, time;
  uint16_t space_id, type;
  uint32_t flags;
} event_header_t;

typedef struct {
  event_header_t header;
  int32_t note_id;
  int16_t port_index, channel, key;
  double velocity;
} note_event_t;

typedef struct {
  event_header_t header;
  uint32_t param_id;
  void *cookie;
  int32_t note_id;
  int16_t port_index, channel, key;
  double value;
} param_event_t;

typedef struct input_events_t {
  void *ctx;
  uint32_t (*size)(const struct input_events_t *);
  const event_header_t *(*get)(const struct input_events_t *, uint32_t);
} input_events_t;

typedef struct output_events_t {
  void *ctx;
  bool (*try_push)(const struct output_events_t *, const event_header_t *);
} output_events_t;

/* Samples are reached as data32[channel][frame]. This plug-in reads and writes only the 32-bit
   side, so a port given without data32 counts as incomplete. */
typedef struct {
  float **data32;
  double **data64;
  uint32_t channel_count, latency;
  uint64_t constant_mask;
} audio_buffer_t;

typedef struct {
  int64_t steady_time;
  uint32_t frames_count;
  const void *transport;
  const audio_buffer_t *audio_inputs;
  audio_buffer_t *audio_outputs;
  uint32_t audio_inputs_count, audio_outputs_count;
  const input_events_t *in_events;
  const output_events_t *out_events;
} process_t;

/* The host holds this table and passes it back in every call; plugin_data is the way from it to
   the plug-in's own instance. */
typedef struct plugin_t {
  const descriptor_t *desc;
  void *plugin_data;
  bool (*init)(const struct plugin_t *);
  void (*destroy)(const struct plugin_t *);
  bool (*activate)(const struct plugin_t *, double, uint32_t, uint32_t);
  void (*deactivate)(const struct plugin_t *);
  bool (*start_processing)(const struct plugin_t *);
  void (*stop_processing)(const struct plugin_t *);
  void (*reset)(const struct plugin_t *);
  int32_t (*process)(const struct plugin_t *, const process_t *);
  const void *(*get_extension)(const struct plugin_t *, const char *);
  void (*on_main_thread)(const struct plugin_t *);
} plugin_t;

typedef struct factory_t {
  uint32_t (*get_plugin_count)(const struct factory_t *);
  const descriptor_t *(*get_plugin_descriptor)(const struct factory_t *, uint32_t);
  const plugin_t *(*create_plugin)(const struct factory_t *, const host_t *, const char *);
} factory_t;

typedef struct {
  version_t version;
  bool (*init)(const char *);
  void (*deinit)(void);
  const void *(*get_factory)(const char *);
} entry_t;

typedef struct {
  uint32_t id, flags;
  void *cookie;
  char name[256];
  char module[1024];
  double min_value, max_value, default_value;
} param_info_t;

typedef struct {
  uint32_t (*count)(const plugin_t *);
  bool (*get_info)(const plugin_t *, uint32_t, param_info_t *);
  bool (*get_value)(const plugin_t *, uint32_t, double *);
  bool (*value_to_text)(const plugin_t *, uint32_t, double, char *, uint32_t);
  bool (*text_to_value)(const plugin_t *, uint32_t, const char *, double *);
  void (*flush)(const plugin_t *, const input_events_t *, const output_events_t *);
} params_t;

typedef struct istream_t {
  void *ctx;
  int64_t (*read)(const struct istream_t *, void *, uint64_t);
} istream_t;

typedef struct ostream_t {
  void *ctx;
  int64_t (*write)(const struct ostream_t *, const void *, uint64_t);
} ostream_t;

typedef struct {
  bool (*save)(const plugin_t *, const ostream_t *);
  bool (*load)(const plugin_t *, const istream_t *);
} state_t;

/* The union holds one handle, and api says which member is meant. gui_set_parent therefore
   compares api with "x11" before it reads x11. */
typedef struct {
  const char *api;
  union { void *cocoa; unsigned long x11; void *win32; void *ptr; };
} window_t;

typedef struct {
  bool (*is_api_supported)(const plugin_t *, const char *, bool);
  bool (*get_preferred_api)(const plugin_t *, const char **, bool *);
  bool (*create)(const plugin_t *, const char *, bool);
  void (*destroy)(const plugin_t *);
  bool (*set_scale)(const plugin_t *, double);
  bool (*get_size)(const plugin_t *, uint32_t *, uint32_t *);
  bool (*can_resize)(const plugin_t *);
  bool (*get_resize_hints)(const plugin_t *, void *);
  bool (*adjust_size)(const plugin_t *, uint32_t *, uint32_t *);
  bool (*set_size)(const plugin_t *, uint32_t, uint32_t);
  bool (*set_parent)(const plugin_t *, const window_t *);
  bool (*set_transient)(const plugin_t *, const window_t *);
  void (*suggest_title)(const plugin_t *, const char *);
  bool (*show)(const plugin_t *);
  bool (*hide)(const plugin_t *);
} gui_t;

typedef struct {
  uint32_t id;
  char name[256];
  uint32_t flags, channel_count;
  const char *port_type;
  uint32_t in_place_pair;
} audio_port_info_t;

typedef struct {
  uint32_t (*count)(const plugin_t *, bool);
  bool (*get)(const plugin_t *, uint32_t, bool, audio_port_info_t *);
} audio_ports_t;

/* The host's half of the pair: the editor registers its descriptor here, and the host then calls
   the plug-in's on_fd when there is something to read. The timer tables below divide the work the
   same way. */
typedef struct {
  bool (*register_fd)(const host_t *, int, uint32_t);
  bool (*modify_fd)(const host_t *, int, uint32_t);
  bool (*unregister_fd)(const host_t *, int);
} host_fd_support_t;

typedef struct {
  void (*on_fd)(const plugin_t *, int, uint32_t);
} plugin_fd_support_t;

typedef struct {
  bool (*register_timer)(const host_t *, uint32_t, uint32_t *);
  bool (*unregister_timer)(const host_t *, uint32_t);
} host_timer_support_t;

typedef struct {
  void (*on_timer)(const plugin_t *, uint32_t);
} plugin_timer_support_t;

typedef struct {
  void (*resize_hints_changed)(const host_t *);
  bool (*request_resize)(const host_t *, uint32_t, uint32_t);
  bool (*request_show)(const host_t *);
  bool (*request_hide)(const host_t *);
  void (*closed)(const host_t *, bool);
} host_gui_t;

#define PI 3.14159265358979323846
#define AUDIO_PORT_IS_MAIN 1u
#define FD_READ 1u
/* What the editor draws its window with, so that a test can see it drew. */
#define EDITOR_COLOUR 0xCC6633ul

enum { NOTE_ON = 0, NOTE_OFF = 1, PARAM_VALUE = 5 };
enum { PARAM_HIDDEN = 1 << 2, PARAM_READONLY = 1 << 3 };

/* ---- the record ---- */

static struct fixture_record record;

/* Hands out the live record, not a copy. A test sets switches in it before a call and reads the
   counts after it through the same pointer. */
EXPORT struct fixture_record *orvalune_fixture_record(void) { return &record; }

/* Zero means off or not yet counted. Answers that can truly be 0 start at -1 instead, so a test
   can tell a no from a question never asked; first_read starts at -2, apart from both an end of
   stream (0) and a read error (-1). Instances already made are left as they are. */
EXPORT void orvalune_fixture_reset(void) {
  memset(&record, 0, sizeof record);
  record.gui_width = 640;
  record.gui_height = 480;
  record.first_read = -2;
  record.main_in_init = record.audio_in_init = record.main_in_start = record.audio_in_start = -1;
  record.main_in_process = record.audio_in_process = record.main_in_stop = record.audio_in_stop = -1;
  record.gui_fd_registered = record.gui_timer_registered = record.gui_resize_answer = -1;
}

/* Runs when the library is loaded, before the host can call the entry. The environment is applied
   after the reset, so a later orvalune_fixture_reset drops those sizes and goes back to 640 by 480
   with no resize. */
__attribute__((constructor)) static void start_record(void) {
  orvalune_fixture_reset();
  const char *size = getenv("ORVALUNE_FIXTURE_GUI_SIZE");
  int width = 0, height = 0;
  /* Both numbers must be there: "800x600" gives 2 and is taken, while "800" gives 1 and leaves the
     default size alone. */
  if (size && sscanf(size, "%dx%d", &width, &height) == 2) {
    record.gui_width = width;
    record.gui_height = height;
  }
  const char *resize = getenv("ORVALUNE_FIXTURE_RESIZE");
  if (resize && sscanf(resize, "%dx%d", &width, &height) == 2) {
    record.gui_resize_width = width;
    record.gui_resize_height = height;
  }
}

/* ---- the classes ---- */

enum kind { SINE, GAIN, ODD, TEMPLATE, MONO };

/* A NULL ends each feature list, as no count goes with it. */
static const char *const sine_features[] = {"instrument", "synthesizer", NULL};
static const char *const gain_features[] = {"audio-effect", NULL};

/* The classes of this library, and the kind each is. */
#ifndef FIXTURE_PORTS
static const descriptor_t descriptors[] = {
    {{1, 2, 2}, "org.orvalune.fixture.sine", "Fixture Sine", "Orvalune Tests", "", "", "", "1.0", "", sine_features},
    {{1, 2, 2}, "org.orvalune.fixture.gain", "Fixture Gain", "Orvalune Tests", "", "", "", "1.0", "", gain_features},
    {{1, 2, 2}, "org.orvalune.fixture.odd", "Odd \xff Name", NULL, "", "", "", "1.0", "", NULL},
};
/* Runs parallel to descriptors: factory_create finds a class by its position there and takes its
   kind from the same position here, so the two must be changed together. */
static const enum kind kinds[] = {SINE, GAIN, ODD};
#else
static const descriptor_t descriptors[] = {
    {{1, 2, 2}, "org.orvalune.fixture.template", "Template Synth", "Orvalune Tests", "", "", "", "1.0", "", sine_features},
    {{1, 2, 2}, "org.orvalune.fixture.mono", "Mono Effect", "Orvalune Tests", "", "", "", "1.0", "", gain_features},
};
static const enum kind kinds[] = {TEMPLATE, MONO};
#endif
/* Follows whichever descriptor table was compiled in: three classes in the plain library, two in
   the one with ports. */
#define KIND_COUNT (sizeof descriptors / sizeof descriptors[0])

/* The gain-like kinds have the one gain parameter; the others the sine's five. */
static bool is_gain(enum kind kind) { return kind == GAIN || kind == MONO; }
static bool is_sine(enum kind kind) { return kind == SINE || kind == TEMPLATE; }
static bool declares_ports(enum kind kind) { return kind == TEMPLATE || kind == MONO; }

/* The ports each kind processes with: its declared ones, or else the host's plain layout (no input
 * for an instrument, a stereo one for an effect, a stereo output). */
static uint32_t expected_ports(enum kind kind, bool input) { return input && kind == SINE ? 0 : 1; }
/* ODD falls in with GAIN here: it needs a stereo input and output for a block to count as
   complete, although it writes no sound. */
static uint32_t expected_channels(enum kind kind) { return kind == MONO ? 1 : 2; }

#define PARAM_COUNT 5
/* An id is not always a position: id 7 sits at index 4. Code that starts from an id goes through
   param_index, while values and saved state are kept by position. */
static const param_info_t sine_params[PARAM_COUNT] = {
    {0, 0, NULL, "Level", "", 0.0, 1.0, 0.5},
    {1, 0, NULL, "Pitch", "", -24.0, 24.0, 0.0},
    {2, PARAM_HIDDEN, NULL, "Hidden", "", 0.0, 1.0, 0.25},
    {3, PARAM_READONLY, NULL, "Locked", "", 0.0, 1.0, 0.75},
    {7, 0, NULL, "Quiet", "", 0.0, 10.0, 3.0},
};
static const param_info_t gain_param = {0, 0, NULL, "Gain", "", 0.0, 4.0, 1.0};

/* Plug-ins come from a fixed pool so that one the host cannot destroy is never a leak. */
#define POOL_SIZE 64

/* phase is in radians and step is how far it moves per frame; level is the velocity of the last
   note event for the key. */
struct voice {
  bool on;
  double phase, step, level;
};

/* The table given to the host lives inside the instance and its plugin_data points back to it, so
   an instance must not be moved while the host holds it. values goes by position in the parameter
   table, voices by key number. An instance without an editor has a NULL display. */
struct instance {
  bool in_use;
  enum kind kind;
  plugin_t plugin;
  const host_t *host;
  double sample_rate;
  double values[PARAM_COUNT];
  struct voice voices[128];
  Display *display;
  Window window;
  GC gc;
  Atom xembed;
  unsigned width, height;
  uint32_t timer;
  bool watching, timing;
};

static struct instance pool[POOL_SIZE];
/* The host of the latest plug-in created. It is not cleared when that plug-in is destroyed, so the
   two exported questions below need the host object to be still alive. */
static const host_t *last_host;

static struct instance *self(const plugin_t *plugin) { return (struct instance *)plugin->plugin_data; }

/* NULL when there is no host or it offers no thread check; callers test for that before they use
   the table. */
static const thread_check_t *thread_check(const host_t *host) {
  return host && host->get_extension ? (const thread_check_t *)host->get_extension(host, "clap.thread-check") : NULL;
}

/* Without a thread check both answers keep their old value, which is -1 after a reset. Otherwise
   each call overwrites them, so the record shows the answers of the latest call only. */
static void ask(const host_t *host, int *main_answer, int *audio_answer) {
  const thread_check_t *check = thread_check(host);
  if (check == NULL) return;
  *main_answer = check->is_main_thread(host);
  *audio_answer = check->is_audio_thread(host);
}

/* Puts the question on the thread that calls it, so a test can ask from any thread it likes. The
   answer is 1 or 0, or -1 when there is no host to ask or it has no thread check. */
EXPORT int orvalune_fixture_ask_main_thread(void) {
  const thread_check_t *check = thread_check(last_host);
  return check ? check->is_main_thread(last_host) : -1;
}

EXPORT int orvalune_fixture_ask_audio_thread(void) {
  const thread_check_t *check = thread_check(last_host);
  return check ? check->is_audio_thread(last_host) : -1;
}

/* Turns a parameter id into its position in values. For the sine's set, id 7 gives 4 and id 5
   gives -1; the gain-like kinds know only id 0. Callers must check for -1 before indexing. */
static int param_index(const struct instance *it, uint32_t id) {
  if (is_gain(it->kind)) return id == 0 ? 0 : -1;
  for (int i = 0; i < PARAM_COUNT; ++i)
    if (sine_params[i].id == id) return i;
  return -1;
}

/* ---- life cycle ---- */

static bool plugin_init(const plugin_t *plugin) {
  struct instance *it = self(plugin);
  ++record.inits;
  ask(it->host, &record.main_in_init, &record.audio_in_init);
  /* Holds only if the host answers NULL both for this name and for a NULL name, so a host has to
     cope with being asked for no name at all. */
  record.other_host_extension_is_null = it->host->get_extension(it->host, "clap.params") == NULL &&
                                        it->host->get_extension(it->host, NULL) == NULL;
  if (is_gain(it->kind)) it->values[0] = gain_param.default_value;
  else
    for (int i = 0; i < PARAM_COUNT; ++i) it->values[i] = sine_params[i].default_value;
  /* The refusal comes last: the call is counted and the defaults are set even when the answer is
     no. */
  return !record.init_answers_false;
}

/* Declared early because plugin_destroy, which stands before the editor code, has to close an
   editor the host left open. */
static void gui_destroy(const plugin_t *plugin);

static void plugin_destroy(const plugin_t *plugin) {
  struct instance *it = self(plugin);
  ++record.destroyed;
  /* An editor already closed has a NULL display, so it is not closed or counted twice. */
  if (it->display) gui_destroy(plugin);
  /* Freeing the slot is the last step, since factory_create may hand it out again and wipe it. The
     memory itself is static and stays valid. */
  it->in_use = false;
}

static bool plugin_activate(const plugin_t *plugin, double rate, uint32_t min_frames, uint32_t max_frames) {
  ++record.activations;
  record.activated_rate = rate;
  record.activated_min_frames = min_frames;
  record.activated_max_frames = max_frames;
  /* take_event divides by this rate to find a note's step, so activation has to come before the
     first block with notes. */
  self(plugin)->sample_rate = rate;
  return !record.activate_answers_false;
}

static void plugin_deactivate(const plugin_t *plugin) {
  (void)plugin;
  ++record.deactivations;
}

static bool plugin_start(const plugin_t *plugin) {
  ++record.start_calls;
  ask(self(plugin)->host, &record.main_in_start, &record.audio_in_start);
  /* Counts down one refusal per call: with 2 set, the first two starts answer no and the third
     answers yes. */
  if (record.start_refusals > 0) {
    --record.start_refusals;
    return false;
  }
  return true;
}

static void plugin_stop(const plugin_t *plugin) {
  ++record.stop_calls;
  ask(self(plugin)->host, &record.main_in_stop, &record.audio_in_stop);
}

static void plugin_reset(const plugin_t *plugin) { (void)plugin; }

/* ---- processing ---- */

static void take_event(struct instance *it, const event_header_t *header, uint32_t index) {
  /* Events past the record's room are still played or applied; they are only not written down. */
  struct fixture_event *seen = index < FIXTURE_MAX_EVENTS ? &record.events[index] : NULL;
  if (seen) {
    /* Clears what an earlier block left in this place, so a note does not show the param_id of a
       parameter change that stood here before. */
    memset(seen, 0, sizeof *seen);
    seen->type = header->type;
    seen->time = header->time;
  }
  if (header->type == NOTE_ON || header->type == NOTE_OFF) {
    const note_event_t *note = (const note_event_t *)header;
    if (seen) {
      seen->note_id = note->note_id;
      seen->port_index = note->port_index;
      seen->channel = note->channel;
      seen->key = note->key;
      seen->value = note->velocity;
    }
    /* A key outside 0 to 127, such as -1, is recorded above but plays nothing, as voices has no
       place for it. */
    if (note->key < 0 || note->key > 127) return;
    struct voice *v = &it->voices[note->key];
    v->on = header->type == NOTE_ON;
    v->level = note->velocity;
    v->phase = 0;
    /* Key 69 with Pitch at 0 is 440 Hz; at a rate of 48000 that is about 0.0576 radians per frame,
       and key 81 gets twice as much. Pitch is read only here, so changing it later does not retune
       a note already sounding. */
    v->step = 2.0 * PI * 440.0 * pow(2.0, (note->key - 69 + it->values[1]) / 12.0) / it->sample_rate;
  } else if (header->type == PARAM_VALUE) {
    const param_event_t *change = (const param_event_t *)header;
    if (seen) {
      seen->note_id = change->note_id;
      seen->port_index = change->port_index;
      seen->channel = change->channel;
      seen->key = change->key;
      seen->param_id = change->param_id;
      seen->value = change->value;
    }
    int i = param_index(it, change->param_id);
    /* The value is taken as sent, without a clamp to the parameter's range. An unknown id changes
       nothing but still shows in the record. */
    if (i >= 0) it->values[i] = change->value;
  }
}

/* Whether the block gives every port the kind processes with, each with all its channels. */
static bool ports_complete(enum kind kind, const process_t *block) {
  /* Inputs first, then outputs. Having more ports or channels than wanted is fine; having fewer is
     not: TEMPLATE given a mono input fails, since 1 is less than 2. */
  for (int side = 0; side < 2; ++side) {
    const bool input = side == 0;
    const uint32_t wanted = expected_ports(kind, input);
    const uint32_t given = input ? block->audio_inputs_count : block->audio_outputs_count;
    const audio_buffer_t *ports = input ? block->audio_inputs : block->audio_outputs;
    /* A kind that wants no ports on a side may be given a NULL array there, as SINE is for its
       input. */
    if (given < wanted || (wanted > 0 && ports == NULL)) return false;
    for (uint32_t port = 0; port < wanted; ++port) {
      if (ports[port].channel_count < expected_channels(kind) || ports[port].data32 == NULL) return false;
      /* Each channel pointer is checked too, because plugin_process indexes them without looking
         again. */
      for (uint32_t c = 0; c < expected_channels(kind); ++c)
        if (ports[port].data32[c] == NULL) return false;
    }
  }
  return true;
}

static int32_t plugin_process(const plugin_t *plugin, const process_t *block) {
  struct instance *it = self(plugin);
  ++record.process_calls;
  ask(it->host, &record.main_in_process, &record.audio_in_process);
  /* The shape of the block is recorded before the check below, so a refused block can still be
     examined by a test. */
  record.steady_time = block->steady_time;
  record.frames = block->frames_count;
  record.audio_inputs_count = block->audio_inputs_count;
  record.audio_outputs_count = block->audio_outputs_count;
  /* Places for ports the block does not have are set to 0, so no channel count from an earlier
     block stays behind. */
  for (uint32_t port = 0; port < FIXTURE_MAX_PORTS; ++port) {
    record.input_port_channels[port] = port < block->audio_inputs_count ? block->audio_inputs[port].channel_count : 0;
    record.output_port_channels[port] = port < block->audio_outputs_count ? block->audio_outputs[port].channel_count : 0;
  }
  /* A refused block stops here: its events are not taken, no voice moves on and the output is left
     untouched. */
  if (!ports_complete(it->kind, block)) {
    ++record.short_ports;
    return 0; /* an error: nothing is read past what was given */
  }
  record.input_channels = block->audio_inputs_count ? block->audio_inputs[0].channel_count : 0;
  /* An instrument may have no input at all; first_input_left and first_input_right then keep their
     earlier values. For a mono input the one channel is recorded on both sides. */
  if (block->audio_inputs_count && block->frames_count && record.input_channels > 0) {
    record.first_input_left = block->audio_inputs[0].data32[0][0];
    record.first_input_right = block->audio_inputs[0].data32[record.input_channels > 1 ? 1 : 0][0];
  }
  /* All events are taken before the first frame is made. A note or parameter change therefore acts
     from frame 0 of the block; its time is recorded but does not delay it. */
  record.event_count = block->in_events->size(block->in_events);
  for (uint32_t i = 0; i < record.event_count; ++i) {
    const event_header_t *header = block->in_events->get(block->in_events, i);
    if (header) take_event(it, header, i);
  }
  /* events past the end must answer none */
  if (block->in_events->get(block->in_events, record.event_count) != NULL) record.event_count = UINT32_MAX;

  float **out = block->audio_outputs[0].data32;
  for (uint32_t f = 0; f < block->frames_count; ++f) {
    float left, right;
    /* Handled apart from the stereo kinds, because a mono block need not have a second output
       channel to write to. */
    if (it->kind == MONO) {
      out[0][f] = block->audio_inputs[0].data32[0][f] * (float)it->values[0];
      continue;
    }
    if (is_sine(it->kind)) {
      /* The template reads its input, silent for an instrument, as the format's own template does. */
      const float heard = it->kind == TEMPLATE ? block->audio_inputs[0].data32[0][f] + block->audio_inputs[0].data32[1][f] : 0;
      /* Held keys are added without being scaled down by their number, so a chord can go above
         full scale. */
      double sum = 0;
      for (int k = 0; k < 128; ++k) {
        struct voice *v = &it->voices[k];
        if (!v->on) continue;
        sum += sin(v->phase) * v->level;
        v->phase += v->step;
        /* Taking off a whole turn leaves the sine unchanged and keeps the phase small, so long
           notes do not lose precision. */
        if (v->phase > 2.0 * PI) v->phase -= 2.0 * PI;
      }
      /* With Level at its default 0.5, one note of velocity 0.8 swings between -0.4 and 0.4; the
         input the template heard is added after Level and is not scaled by it. */
      left = right = (float)(sum * it->values[0]) + heard;
    } else if (it->kind == GAIN) {
      /* gain_adds is added after the gain: an input of 0.5 with Gain 2 and gain_adds 0.25 gives
         1.25. */
      left = block->audio_inputs[0].data32[0][f] * (float)it->values[0] + record.gain_adds;
      right = block->audio_inputs[0].data32[1][f] * (float)it->values[0] + record.gain_adds;
    } else {
      /* What the host had in the output buffers stays there, so a test can see what becomes of a
         buffer nobody wrote. */
      continue; /* the odd class writes nothing */
    }
    out[0][f] = left;
    out[1][f] = right;
  }
  if (record.nan_blocks > 0 && it->kind != ODD) {
    --record.nan_blocks;
    for (uint32_t f = 0; f < block->frames_count; ++f) out[0][f] = out[1][f] = NAN;
  }
  return 1; /* continue */
}

/* ---- parameters ---- */

static uint32_t params_count(const plugin_t *plugin) { return is_gain(self(plugin)->kind) ? 1 : PARAM_COUNT; }

/* Takes a position, not an id: index 4 describes the parameter with id 7, and 5 is past the end
   for the sine's set. */
static bool params_get_info(const plugin_t *plugin, uint32_t index, param_info_t *info) {
  if (index >= params_count(plugin)) return false;
  *info = is_gain(self(plugin)->kind) ? gain_param : sine_params[index];
  return true;
}

static bool params_get_value(const plugin_t *plugin, uint32_t id, double *value) {
  struct instance *it = self(plugin);
  int i = param_index(it, id);
  if (i < 0) return false;
  /* The caller's variable keeps what it held before, so a host that trusts the yes alone would
     take its own old value for the parameter's. */
  if (is_sine(it->kind) && id == 7) return true; /* answers yes, writes nothing */
  *value = it->values[i];
  return true;
}

/* The NULLs are the text conversions and flush, which this plug-in does not offer; a caller has to
   test them before use. */
static const params_t params = {params_count, params_get_info, params_get_value, NULL, NULL, NULL};

/* ---- state: the parameter values as doubles ---- */

static bool state_save(const plugin_t *plugin, const ostream_t *stream) {
  struct instance *it = self(plugin);
  /* Checked before the failing case, so it wins when both are set: the save succeeds with nothing
     written. */
  if (record.state_save_empty) return true;
  if (record.state_save_fails) {
    /* One byte goes out before the failure, so the host is left holding a partial state it must
       not keep as a good one. */
    stream->write(stream, "x", 1);
    return false;
  }
  uint32_t bytes = params_count(plugin) * sizeof(double);
  /* Five parameters make 40 bytes, a gain's one makes 8. There is one write and no retry, so a
     stream that takes less than the whole in that call makes the save fail. */
  return stream->write(stream, it->values, bytes) == (int64_t)bytes;
}

static bool state_load(const plugin_t *plugin, const istream_t *stream) {
  struct instance *it = self(plugin);
  /* The stream is read into this buffer first, so a load that answers no leaves the parameters as
     they were. */
  double values[PARAM_COUNT];
  uint64_t total = 0;
  int first = 1;
  for (;;) {
    char *at = (char *)values + total;
    uint64_t room = sizeof values - total;
    int64_t got = stream->read(stream, at, room ? room : 1);
    /* Only the first answer is kept, which tells a test whether the host's stream began with data,
       an end or an error. */
    if (first) record.first_read = got;
    first = 0;
    if (got <= 0 || room == 0) break;
    /* Pieces of any size are joined: a read of 3 bytes and then one of 5 together make the first
       double. */
    total += (uint64_t)got;
  }
  record.loaded_bytes = total;
  if (record.state_load_fails) return false;
  /* Only whole values are applied. With 20 bytes the first two doubles are taken, since a third
     would need 24, and the other parameters keep their values. */
  for (uint32_t i = 0; i < params_count(plugin) && (i + 1) * sizeof(double) <= total; ++i) it->values[i] = values[i];
  return true;
}

static const state_t state = {state_save, state_load};
/* Has the state extension but no load function, so finding the table is not enough for a host: the
   pointer must be tested too. */
static const state_t state_without_load = {state_save, NULL};

/* ---- editor ---- */

static bool gui_is_api_supported(const plugin_t *plugin, const char *api, bool floating) {
  (void)plugin;
  /* Only an embedded X11 window is offered. The name is tested for NULL before strcmp, which
     cannot take one. */
  return !floating && api && strcmp(api, "x11") == 0;
}

static bool gui_create(const plugin_t *plugin, const char *api, bool floating) {
  (void)plugin;
  (void)floating;
  ++record.gui_creates;
  /* The copy stops one short of the array's end, so the zero the reset put in the last byte always
     closes the string. */
  strncpy(record.gui_api, api ? api : "", sizeof record.gui_api - 1);
  return true;
}

/* NULL when the host lacks the extension, which the editor code takes as going without a
   descriptor watch, a timer or a resize. */
static const void *host_extension(const struct instance *it, const char *id) {
  return it->host && it->host->get_extension ? it->host->get_extension(it->host, id) : NULL;
}

/* Undoes gui_set_parent in reverse. The watch and the timer go first, while the connection is
   open, because its descriptor number is needed and the host must not go on watching a closed one.
   It also works for an editor that was created but never given a parent. */
static void gui_destroy(const plugin_t *plugin) {
  struct instance *it = self(plugin);
  ++record.gui_destroys;
  const host_fd_support_t *fds = host_extension(it, "clap.posix-fd-support");
  const host_timer_support_t *timers = host_extension(it, "clap.timer-support");
  if (it->watching && fds) fds->unregister_fd(it->host, ConnectionNumber(it->display));
  if (it->timing && timers) timers->unregister_timer(it->host, it->timer);
  it->watching = it->timing = false;
  if (it->display) {
    if (it->window) XDestroyWindow(it->display, it->window);
    XFreeGC(it->display, it->gc);
    /* Waits until the server has destroyed the window, so the host's connection no longer finds
       the child once this returns. */
    XSync(it->display, False);
    XCloseDisplay(it->display);
  }
  /* The NULL tells the rest of the code there is no editor: take_x_events returns at once and
     plugin_destroy does not close it again. */
  it->display = NULL;
  it->window = 0;
}

static bool gui_get_size(const plugin_t *plugin, uint32_t *width, uint32_t *height) {
  (void)plugin;
  /* Answers yes but leaves width and height untouched, so the host sees whatever it put there.
     Only the width is looked at for this. */
  if (record.gui_width < 0) return true;
  *width = (uint32_t)record.gui_width;
  *height = (uint32_t)record.gui_height;
  return true;
}

/* The window is made unmapped; it shows once the host sends XEmbed's embedded notice, which the
 * editor reads on the host's loop (its X connection's descriptor, and a timer). */
static bool gui_set_parent(const plugin_t *plugin, const window_t *parent) {
  struct instance *it = self(plugin);
  if (parent == NULL || parent->api == NULL || strcmp(parent->api, "x11") != 0) return false;
  record.gui_parent = parent->x11;
  /* The editor has a connection of its own, apart from the host's, so its events arrive on a
     descriptor the host has to be asked to watch. */
  it->display = XOpenDisplay(NULL);
  if (it->display == NULL) return false;
  /* Without a usable reported size the window is still made, at 200 by 100, because X refuses a
     window with a zero side. */
  it->width = record.gui_width > 0 ? (unsigned)record.gui_width : 200;
  it->height = record.gui_height > 0 ? (unsigned)record.gui_height : 100;
  it->window = XCreateSimpleWindow(it->display, (Window)parent->x11, 0, 0, it->width, it->height, 0, 0, 0);
  /* Exposure has to be selected before the window is mapped, or the event that makes it draw would
     be missed. The embedded notice is a client message and needs no mask. */
  XSelectInput(it->display, it->window, ExposureMask | StructureNotifyMask);
  it->gc = XCreateGC(it->display, it->window, 0, NULL);
  it->xembed = XInternAtom(it->display, "_XEMBED", False);
  /* The server must have made the window before its id is put in the record, as others look for it
     over another connection. */
  XSync(it->display, False);
  record.gui_window = it->window;
  const host_fd_support_t *fds = host_extension(it, "clap.posix-fd-support");
  const host_timer_support_t *timers = host_extension(it, "clap.timer-support");
  /* True only if the host has the extension and accepted the descriptor; gui_destroy later takes
     back only what was accepted. The timer below follows the same rule, and the host writes its
     id. */
  it->watching = fds && fds->register_fd(it->host, ConnectionNumber(it->display), FD_READ);
  it->timing = timers && timers->register_timer(it->host, 20, &it->timer);
  /* Moves the value from -1 to 0 or 1, so a refusal differs from an editor that never came this
     far. */
  record.gui_fd_registered = it->watching;
  record.gui_timer_registered = it->timing;
  return true;
}

static void draw(struct instance *it) {
  XSetForeground(it->display, it->gc, EDITOR_COLOUR);
  XFillRectangle(it->display, it->window, it->gc, 0, 0, it->width, it->height);
  /* Sends the drawing at once; Xlib would otherwise hold it in its buffer until a later call
     happened to send it. */
  XFlush(it->display);
  ++record.gui_drawn;
}

/* Both the descriptor and the timer handler end here, so either one alone is enough to bring the
   editor to life. A call with nothing waiting does no harm. */
static void take_x_events(struct instance *it) {
  if (it->display == NULL) return;
  /* Empties the whole queue. Xlib may already have read several events off the connection, and the
     descriptor would not become readable again for those left behind. */
  while (XPending(it->display)) {
    XEvent event;
    XNextEvent(it->display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == it->xembed && event.xclient.data.l[1] == 0) {
      ++record.gui_embedded; /* XEMBED_EMBEDDED_NOTIFY */
      XMapWindow(it->display, it->window);
      XFlush(it->display);
      const host_gui_t *host_gui = host_extension(it, "clap.gui");
      /* The host is asked only when a test set both sides; otherwise gui_resize_answer stays -1. */
      if (record.gui_resize_width > 0 && record.gui_resize_height > 0 && host_gui) {
        record.gui_resize_answer = host_gui->request_resize(it->host, (uint32_t)record.gui_resize_width,
                                                            (uint32_t)record.gui_resize_height);
        /* The size changes only on a yes. The stored width and height change with the window, so
           the next draw fills the new area; the window around it is the host's to resize. */
        if (record.gui_resize_answer) {
          it->width = (unsigned)record.gui_resize_width;
          it->height = (unsigned)record.gui_resize_height;
          record.gui_width = record.gui_resize_width; /* get_size reports the size it has now */
          record.gui_height = record.gui_resize_height;
          XResizeWindow(it->display, it->window, it->width, it->height);
          XFlush(it->display);
        }
      }
    } else if (event.type == Expose && event.xexpose.count == 0) {
      /* Exposures come in runs that count down to 0, so drawing on the last one fills the window
         once per run. */
      draw(it);
    }
  }
}

static void on_fd(const plugin_t *plugin, int fd, uint32_t flags) {
  (void)fd;
  (void)flags;
  /* Counted before the events are read, so a test sees that the host called even when nothing was
     waiting. */
  ++record.gui_fd_calls;
  take_x_events(self(plugin));
}

static void on_timer(const plugin_t *plugin, uint32_t timer) {
  (void)timer;
  ++record.gui_timer_calls;
  take_x_events(self(plugin));
}

static const plugin_fd_support_t fd_support = {on_fd};
static const plugin_timer_support_t timer_support = {on_timer};

static bool gui_show(const plugin_t *plugin) {
  ++record.gui_shows;
  /* Yes only after gui_set_parent has opened a connection. The window is not mapped here; that
     waits for the embedded notice. */
  return self(plugin)->display != NULL;
}

/* ---- audio ports ---- */

static uint32_t ports_count(const plugin_t *plugin, bool is_input) {
  /* The kinds that declare nothing answer 0 for both sides; those that do have one input and one
     output. */
  return declares_ports(self(plugin)->kind) ? expected_ports(self(plugin)->kind, is_input) : 0;
}

static bool ports_get(const plugin_t *plugin, uint32_t index, bool is_input, audio_port_info_t *info) {
  const enum kind kind = self(plugin)->kind;
  if (index >= ports_count(plugin, is_input) || record.ports_get_fails) return false;
  memset(info, 0, sizeof *info);
  info->id = is_input ? 0 : 1;
  strcpy(info->name, is_input ? "In" : "Out");
  info->flags = AUDIO_PORT_IS_MAIN;
  /* ports_channels changes only what is declared. With 4 set, TEMPLATE says it has four channels,
     while ports_complete still asks for two. */
  info->channel_count = record.ports_channels ? record.ports_channels : expected_channels(kind);
  info->port_type = info->channel_count == 1 ? "mono" : "stereo";
  info->in_place_pair = 0xFFFFFFFFu;
  return true;
}

static const audio_ports_t audio_ports = {ports_count, ports_get};

/* The NULLs are calls this editor leaves out, among them scaling, resizing by the host and hiding.
   A host has to test each pointer before it calls. */
static const gui_t gui = {gui_is_api_supported, NULL, gui_create, gui_destroy, NULL, gui_get_size, NULL, NULL,
                          NULL, NULL, gui_set_parent, NULL, NULL, gui_show, NULL};

/* The switches are read at each question, so they act from the next time the host asks; tables it
   already holds stay as they are. */
static const void *plugin_get_extension(const plugin_t *plugin, const char *id) {
  if (strcmp(id, "clap.params") == 0) return record.no_params ? NULL : &params;
  if (strcmp(id, "clap.state") == 0)
    return record.no_state ? NULL : record.no_state_load ? &state_without_load : &state;
  if (strcmp(id, "clap.gui") == 0) return record.no_gui ? NULL : &gui;
  if (strcmp(id, "clap.posix-fd-support") == 0) return &fd_support;
  if (strcmp(id, "clap.timer-support") == 0) return &timer_support;
  if (strcmp(id, "clap.audio-ports") == 0) return declares_ports(self(plugin)->kind) ? &audio_ports : NULL;
  return NULL;
}

static void plugin_on_main_thread(const plugin_t *plugin) { (void)plugin; }

/* ---- factory and entry ---- */

static uint32_t factory_count(const factory_t *factory) {
  (void)factory;
  return KIND_COUNT;
}

static const descriptor_t *factory_descriptor(const factory_t *factory, uint32_t index) {
  (void)factory;
  return index < KIND_COUNT ? &descriptors[index] : NULL;
}

static const plugin_t *factory_create(const factory_t *factory, const host_t *host, const char *id) {
  (void)factory;
  if (record.create_answers_null) return NULL;
  /* Stays -1 for an unknown id, which then gives NULL instead of a plug-in. */
  int index = -1;
  for (int k = 0; k < (int)KIND_COUNT; ++k)
    if (strcmp(id, descriptors[k].id) == 0) index = k;
  if (index < 0) return NULL;
  /* Takes the first free slot. A plug-in made without destroy never gives its slot back, and once
     all 64 are taken the answer is NULL. */
  for (int slot = 0; slot < POOL_SIZE; ++slot) {
    struct instance *it = &pool[slot];
    if (it->in_use) continue;
    /* A reused slot still holds the last owner's notes, values and editor fields, so it is wiped
       before anything is set. */
    memset(it, 0, sizeof *it);
    it->in_use = true;
    it->kind = kinds[index];
    it->host = host;
    last_host = host;
    /* The switches choose the NULL entries at creation, so changing one later does not touch a
       plug-in already made. The values stand in the field order of plugin_t. */
    it->plugin = (plugin_t){&descriptors[index], it, record.no_init ? NULL : plugin_init,
                            record.no_destroy ? NULL : plugin_destroy, record.no_activate ? NULL : plugin_activate,
                            plugin_deactivate, plugin_start, plugin_stop, plugin_reset, plugin_process,
                            plugin_get_extension, plugin_on_main_thread};
    ++record.created;
    return &it->plugin;
  }
  return NULL;
}

MAYBE_UNUSED static const factory_t factory = {factory_count, factory_descriptor, factory_create};

MAYBE_UNUSED static bool entry_init(const char *path) {
  (void)path;
  ++record.entry_inits;
#ifdef FIXTURE_ENTRY_CRASHES
  /* A crash, without leaving a core file behind. */
  struct rlimit no_core = {0, 0};
  /* With a core limit of zero the signal below ends the process without writing a file. */
  setrlimit(RLIMIT_CORE, &no_core);
  /* Puts back the default action, so a handler the process installed earlier cannot catch the
     signal and let it live on. */
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
#endif
#ifdef FIXTURE_ENTRY_INIT_FAILS
  return false;
#else
  return true;
#endif
}

MAYBE_UNUSED static void entry_deinit(void) { ++record.entry_deinits; }

#ifdef FIXTURE_UNLOAD_CRASHES
/* Runs on dlclose as well as at a normal exit, so a process that loaded this library ends by the
   signal even if it did its work well. */
__attribute__((destructor)) static void crash_on_unload(void) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
}
#endif

MAYBE_UNUSED static const void *entry_get_factory(const char *id) {
#ifdef FIXTURE_ENTRY_NO_PLUGIN_FACTORY
  (void)id;
  return NULL;
#else
  /* Any other factory name gets NULL, so a host may ask for kinds of factory this library does not
     have. */
  return strcmp(id, "clap.plugin-factory") == 0 ? &factory : NULL;
#endif
}

#ifndef FIXTURE_NO_ENTRY
/* The symbol a CLAP host looks up by name. A variant puts NULL in place of one function but keeps
   the field order, so the host reads a well-formed table with a hole in it. */
EXPORT const entry_t clap_entry = {
    {1, 2, 2},
#ifdef FIXTURE_ENTRY_NO_INIT
    NULL,
#else
    entry_init,
#endif
    entry_deinit,
#ifdef FIXTURE_ENTRY_NO_FACTORY
    NULL,
#else
    entry_get_factory,
#endif
};
#endif
