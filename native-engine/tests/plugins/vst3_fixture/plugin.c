/* The test plug-in's objects: one record type serves as component, audio processor, edit
 * controller and connection point, each interface a table pointer inside the record; which of them
 * it answers depends on its kind. The synth sounds a sine per held note and is its own controller;
 * the gain scales its input and has a separate controller, connected through connection points.
 * The bus classes declare what real plug-ins do: a mono main input that refuses to be stereo, a
 * side-chain bus that it declares active by default and reads, and an instrument with several
 * outputs. Every class checks each block against
 * the buses it settled on, and refuses a block that gives it fewer buses or channels ("short
 * buses") instead of reading past what it was given.
 * Every lifecycle call is written to the record of calls as "<name>: <call>", and so is every
 * step of the teardown that comes out of the format's order (processing off, deactivated,
 * disconnected, terminated, the other faces released before the component). */
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fixture.h"

/* Last: Xlib's macros would clash with the names above. */
#include <X11/Xlib.h>

enum { PARAM_COUNT = 5, KEYS = 128, MAX_BUSES = 8 };

/* Speaker arrangements as the format writes them: one bit per speaker. */
#define STEREO 0x3ull
#define MONO (1ull << 19)

/* The audio buses of one direction: their arrangements, and which is the main one (type 0). */
struct bus_set {
  int32_t count;
  uint64_t arrangement[MAX_BUSES];
  int32_t type[MAX_BUSES]; /* 0 main, 1 aux */
  uint32_t flags[MAX_BUSES]; /* 1: active by default, as the plug-in declares */
  int active[MAX_BUSES];     /* switched on by the host */
};

struct plugin {
  const void* component; /* first: the object's own address is its component */
  const void* processor;
  const void* controller;
  const void* connection;
  uint32_t references;
  uint32_t face_references[4]; /* of component, processor, controller, connection: what the host holds */
  int active, processing, connected;
  int kind;
  const char* name;
  int controller_only;
  /* component and processor */
  struct bus_set buses[2]; /* inputs, outputs */
  int refuses_other_arrangements;
  char seen_buses[96];     /* the layout of the last block, as last written to the record */
  int short_noted;
  int sidechain_noted;
  double sample_rate;
  double gain;                   /* normalized; plain = 2 × gain */
  float velocity[KEYS];          /* 0 when the key is up */
  double phase[KEYS];
  /* the block's sample offsets where each key starts, and ends plus 1 (0: it does not end) */
  int32_t from[KEYS], until[KEYS];
  /* controller */
  double params[PARAM_COUNT];    /* normalized */
  struct handler* handler;
  int view_open;
};

/* The editor. On Linux it lives on its host's run loop: it asks the frame for it, watches its X
 * connection and runs a timer, and maps and draws its window only once the host, as the embedding
 * side, has sent it XEmbed's embedded notice. */
struct view {
  const void* table;         /* first: IPlugView */
  const void* event_handler; /* IEventHandler, for the X connection */
  const void* timer_handler; /* ITimerHandler */
  uint32_t references;
  struct plugin* owner;
  int32_t width, height;     /* what getSize reports */
  int32_t window_width, window_height;
  struct frame* frame;       /* the host's frame, while it set one */
  struct run_loop* loop;     /* the frame's run loop, while attached */
  Display* display;          /* while attached on a reachable X server: the editor's child window */
  Window window;
  GC gc;
  Atom xembed;
  int embedded, drawn, ticks;
};

/* What the editor draws its window with, so that a test can see it drew. */
#define EDITOR_COLOUR 0x3366CCul

static struct plugin* from_component(void* self) { return (struct plugin*)self; }
static struct plugin* from_processor(void* self) {
  return (struct plugin*)((char*)self - offsetof(struct plugin, processor));
}
static struct plugin* from_controller(void* self) {
  return (struct plugin*)((char*)self - offsetof(struct plugin, controller));
}
static struct plugin* from_connection(void* self) {
  return (struct plugin*)((char*)self - offsetof(struct plugin, connection));
}

static int answers_controller(const struct plugin* p) {
  return p->kind == KIND_SYNTH || p->kind == KIND_MULTI_OUT || p->controller_only;
}

/* ---- FUnknown, shared by every face of the record ---- */

static result_t query(struct plugin* p, const unsigned char* iid, void** obj) {
  if (!obj) return INVALID;
  void* face = 0;
  if (!p->controller_only && (!memcmp(iid, unknown_iid, 16) || !memcmp(iid, component_iid, 16))) face = &p->component;
  else if (p->controller_only && !memcmp(iid, unknown_iid, 16)) face = &p->controller;
  else if (!p->controller_only && p->kind != KIND_NO_PROCESSOR && !memcmp(iid, processor_iid, 16)) face = &p->processor;
  else if (answers_controller(p) && !memcmp(iid, controller_iid, 16)) face = &p->controller;
  else if ((p->kind == KIND_GAIN || p->controller_only) && !memcmp(iid, connection_iid, 16)) face = &p->connection;
  if (!face) {
    *obj = 0;
    return NO_INTERFACE;
  }
  __atomic_add_fetch(&p->references, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&p->face_references[((const void**)face - &p->component)], 1, __ATOMIC_RELAXED);
  *obj = face;
  return OK;
}

static uint32_t retain(struct plugin* p) { return __atomic_add_fetch(&p->references, 1, __ATOMIC_RELAXED); }
static uint32_t drop(struct plugin* p) {
  uint32_t left = __atomic_sub_fetch(&p->references, 1, __ATOMIC_ACQ_REL);
  if (left == 0) {
    if (p->processing || p->active) note_call("%s: freed while still running", p->name);
    note_call("%s: freed", p->name);
    if (p->handler) p->handler->table->unknown.release(p->handler);
    free(p);
  }
  return left;
}

enum { FACE_COMPONENT, FACE_PROCESSOR, FACE_CONTROLLER, FACE_CONNECTION };

/* Framework-made plug-ins make each face an object of its own that the component owns: they warn
 * when the host lets the component go while it still holds another face. */
static uint32_t face_drop(struct plugin* p, int face) {
  const uint32_t held = __atomic_sub_fetch(&p->face_references[face], 1, __ATOMIC_ACQ_REL);
  if (face == FACE_COMPONENT && held == 0 && !p->controller_only &&
      (p->face_references[FACE_PROCESSOR] || p->face_references[FACE_CONTROLLER]))
    note_call("%s: component released while its processor or controller is held", p->name);
  return drop(p);
}

#define FACES(face, FACE)                                                                                     \
  static result_t face##_query(void* self, const unsigned char* iid, void** obj) {                          \
    return query(from_##face(self), iid, obj);                                                              \
  }                                                                                                          \
  static uint32_t face##_add_ref(void* self) {                                                              \
    __atomic_add_fetch(&from_##face(self)->face_references[FACE], 1, __ATOMIC_RELAXED);                     \
    return retain(from_##face(self));                                                                       \
  }                                                                                                          \
  static uint32_t face##_release(void* self) { return face_drop(from_##face(self), FACE); }
FACES(component, FACE_COMPONENT)
FACES(processor, FACE_PROCESSOR)
FACES(controller, FACE_CONTROLLER)
FACES(connection, FACE_CONNECTION)

/* ---- parameters ---- */

struct parameter {
  const char* title;
  const char* units;
  int32_t steps;
  double default_normalized;
  int32_t flags; /* 1 automatable, 2 read-only, 16 hidden */
};

static const struct parameter parameters[PARAM_COUNT] = {
    {"Gain", "x", 0, 0.5, 1},
    {"Hidden", "", 0, 0.0, 16},
    {"Meter", "dB", 0, 0.0, 2},
    {"Reversed", "Hz", 0, 0.0, 1}, /* plain = 10 − 10 × normalized */
    {"Steps", "", 4, 0.0, 1},      /* plain = whole steps 0 to 4 */
};

static double to_plain(uint32_t id, double n) {
  switch (id) {
    case 0: return 2.0 * n;
    case 3: return 10.0 - 10.0 * n;
    case 4: return floor(n * 4.0 + 0.5 > 4.0 ? 4.0 : n * 4.0 + 0.5);
    default: return n;
  }
}

static double to_normalized(uint32_t id, double plain) {
  switch (id) {
    case 0: return plain / 2.0;
    case 3: return (10.0 - plain) / 10.0;
    case 4: return plain / 4.0;
    default: return plain;
  }
}

static void put_text16(uint16_t* into, const char* text) {
  int i = 0;
  for (; text[i] && i < 127; ++i) into[i] = (uint16_t)(unsigned char)text[i];
  into[i] = 0;
}

/* ---- IPluginBase, IComponent ---- */

static result_t initialize(struct plugin* p, void* context) {
  note_call("%s: initialize%s", p->name, context ? "" : " without a host");
  return p->kind == KIND_FAIL_INIT ? FALSE_ : OK;
}
/* The format's order: processing off, then deactivated, then disconnected, then terminated. */
static result_t terminate(struct plugin* p) {
  note_call("%s: terminate", p->name);
  if (p->processing || p->active) note_call("%s: terminated while still active", p->name);
  if (p->connected) note_call("%s: terminated while still connected", p->name);
  return OK;
}

static result_t component_initialize(void* self, void* context) { return initialize(from_component(self), context); }
static result_t component_terminate(void* self) { return terminate(from_component(self)); }

static result_t get_controller_class_id(void* self, unsigned char* cid) {
  struct plugin* p = from_component(self);
  if (p->kind != KIND_GAIN || !cid) return FALSE_;
  memcpy(cid, fixture_class_id(KIND_GAIN_CONTROLLER), 16);
  return OK;
}
static result_t set_io_mode(void* self, int32_t mode) {
  (void)self;
  (void)mode;
  return NOT_IMPLEMENTED;
}
static int takes_notes(const struct plugin* p) { return p->kind == KIND_SYNTH || p->kind == KIND_MULTI_OUT; }

static int32_t get_bus_count(void* self, int32_t type, int32_t direction) {
  struct plugin* p = from_component(self);
  if (direction < 0 || direction > 1) return 0;
  if (type == 0) return p->buses[direction].count;
  return direction == 0 && takes_notes(p); /* the instruments take notes */
}

static int channels_of(uint64_t arrangement) {
  int count = 0;
  for (; arrangement; arrangement &= arrangement - 1) ++count;
  return count;
}

/* mediaType, direction, channelCount, name[128] in UTF-16, busType, flags. */
struct bus_info {
  int32_t media_type;
  int32_t direction;
  int32_t channel_count;
  uint16_t name[128];
  int32_t bus_type;
  uint32_t flags;
};

static result_t get_bus_info(void* self, int32_t type, int32_t direction, int32_t index, struct bus_info* bus) {
  struct plugin* p = from_component(self);
  if (!bus || direction < 0 || direction > 1) return INVALID;
  if (type == 1) {
    if (direction != 0 || index != 0 || !takes_notes(p)) return INVALID;
    memset(bus, 0, sizeof *bus);
    bus->media_type = 1;
    bus->channel_count = 16;
    put_text16(bus->name, "Notes");
    return OK;
  }
  const struct bus_set* set = &p->buses[direction];
  if (type != 0 || index < 0 || index >= set->count) return INVALID;
  memset(bus, 0, sizeof *bus);
  bus->direction = direction;
  bus->channel_count = channels_of(set->arrangement[index]);
  put_text16(bus->name, set->type[index] == 0 ? "Main" : "Aux");
  bus->bus_type = set->type[index];
  bus->flags = set->flags[index];
  return OK;
}
static result_t get_routing_info(void* self, void* in, void* out) {
  (void)self, (void)in, (void)out;
  return NOT_IMPLEMENTED;
}
static result_t activate_bus(void* self, int32_t type, int32_t direction, int32_t index, uint8_t state) {
  struct plugin* p = from_component(self);
  note_call("%s: activateBus %d %d %d %d", p->name, type, direction, index, state);
  if (type == 0 && direction >= 0 && direction <= 1 && index >= 0 && index < p->buses[direction].count)
    p->buses[direction].active[index] = state != 0;
  return OK;
}
static result_t set_active(void* self, uint8_t state) {
  struct plugin* p = from_component(self);
  note_call("%s: setActive %d", p->name, state);
  if (!state && p->processing) note_call("%s: switched off while processing", p->name);
  if (p->kind == KIND_FAIL_ACTIVE && state) return FALSE_;
  p->active = state != 0;
  return OK;
}

/* The state is the gain as 8 bytes, in the machine's order. */
static result_t component_set_state(void* self, struct stream* state) {
  struct plugin* p = from_component(self);
  double gain = 0;
  int32_t read = 0;
  if (!state || state->table->read(state, &gain, 8, &read) != OK || read != 8) return FALSE_;
  note_call("%s: setState", p->name);
  p->gain = gain;
  return OK;
}
static result_t component_get_state(void* self, struct stream* state) {
  struct plugin* p = from_component(self);
  int32_t written = 0;
  if (!state || state->table->write(state, &p->gain, 8, &written) != OK || written != 8) return FALSE_;
  return OK;
}

static const struct {
  struct unknown_table unknown;
  void* base[2];
  void* own[9];
} component_table = {
    {component_query, component_add_ref, component_release},
    {(void*)component_initialize, (void*)component_terminate},
    {(void*)get_controller_class_id, (void*)set_io_mode, (void*)get_bus_count, (void*)get_bus_info,
     (void*)get_routing_info, (void*)activate_bus, (void*)set_active, (void*)component_set_state,
     (void*)component_get_state},
};

/* ---- IAudioProcessor ---- */

/* "{count}:{arrangement},{arrangement}..." of one direction. */
static void write_arrangements(char* into, size_t room, const uint64_t* list, int32_t count) {
  int used = snprintf(into, room, "%d:", count);
  for (int32_t i = 0; i < count && list && used > 0 && (size_t)used < room; ++i)
    used += snprintf(into + used, room - (size_t)used, i ? ",%llu" : "%llu", (unsigned long long)list[i]);
  if (count == 0 && used > 0 && (size_t)used < room) snprintf(into + used, room - (size_t)used, "0");
}

static result_t set_bus_arrangements(void* self, uint64_t* inputs, int32_t ins, uint64_t* outputs, int32_t outs) {
  struct plugin* p = from_processor(self);
  char in_text[96], out_text[96];
  write_arrangements(in_text, sizeof in_text, inputs, ins);
  write_arrangements(out_text, sizeof out_text, outputs, outs);
  note_call("%s: setBusArrangements %s %s", p->name, in_text, out_text);
  if (ins != p->buses[0].count || outs != p->buses[1].count || ins > MAX_BUSES || outs > MAX_BUSES) return FALSE_;
  /* The bus classes take only what they declare; the others take what they are given. */
  if (p->refuses_other_arrangements) {
    for (int32_t i = 0; i < ins; ++i)
      if (inputs[i] != p->buses[0].arrangement[i]) return FALSE_;
    for (int32_t i = 0; i < outs; ++i)
      if (outputs[i] != p->buses[1].arrangement[i]) return FALSE_;
  }
  for (int32_t i = 0; i < ins; ++i) p->buses[0].arrangement[i] = inputs[i];
  for (int32_t i = 0; i < outs; ++i) p->buses[1].arrangement[i] = outputs[i];
  return OK;
}
static result_t get_bus_arrangement(void* self, int32_t direction, int32_t index, uint64_t* arrangement) {
  struct plugin* p = from_processor(self);
  if (!arrangement || direction < 0 || direction > 1 || index < 0 || index >= p->buses[direction].count) return INVALID;
  *arrangement = p->buses[direction].arrangement[index];
  return OK;
}
static result_t can_process_sample_size(void* self, int32_t size) {
  (void)self;
  return size == 0 ? OK : FALSE_;
}
static uint32_t get_latency_samples(void* self) {
  (void)self;
  return 0;
}
static result_t setup_processing(void* self, struct process_setup* setup) {
  struct plugin* p = from_processor(self);
  note_call("%s: setupProcessing %d %d %d %.0f", p->name, setup->mode, setup->sample_size, setup->max_samples,
            setup->sample_rate);
  p->sample_rate = setup->sample_rate;
  return p->kind == KIND_FAIL_SETUP ? FALSE_ : OK;
}
static result_t set_processing(void* self, uint8_t state) {
  struct plugin* p = from_processor(self);
  note_call("%s: setProcessing %d", p->name, state);
  if (state && !p->active) note_call("%s: processing while switched off", p->name);
  p->processing = state != 0;
  return OK;
}

static void take_changes(struct plugin* p, struct changes* changes) {
  if (!changes) return;
  int32_t count = changes->table->count(changes);
  for (int32_t i = 0; i < count; ++i) {
    struct queue* q = changes->table->data(changes, i);
    int32_t offset = 0;
    double value = 0;
    if (!q || q->table->point(q, q->table->point_count(q) - 1, &offset, &value) != OK) continue;
    note_call("%s: change %u %.4f", p->name, q->table->id(q), value);
    if (q->table->id(q) == 0) p->gain = value;
  }
}

static void take_events(struct plugin* p, struct event_list* events) {
  if (!events) return;
  int32_t count = events->table->count(events);
  for (int32_t i = 0; i < count; ++i) {
    struct event e;
    if (events->table->get(events, i, &e) != OK) continue;
    if (e.type == 0 && e.u.on.pitch >= 0 && e.u.on.pitch < KEYS) {
      p->velocity[e.u.on.pitch] = e.u.on.velocity;
      p->phase[e.u.on.pitch] = 0;
      p->from[e.u.on.pitch] = e.offset > 0 ? e.offset : 0;
      p->until[e.u.on.pitch] = 0;
    } else if (e.type == 1 && e.u.off.pitch >= 0 && e.u.off.pitch < KEYS) {
      p->until[e.u.off.pitch] = (e.offset > 0 ? e.offset : 0) + 1; /* sounds up to its offset */
    }
  }
}

/* Whether the block gives every bus the plug-in settled on, each with all its channels. */
static int buses_complete(const struct plugin* p, const struct process_data* data) {
  for (int direction = 0; direction < 2; ++direction) {
    const struct bus_set* set = &p->buses[direction];
    const int32_t given = direction == 0 ? data->inputs_count : data->outputs_count;
    const struct bus_buffers* buses = direction == 0 ? data->inputs : data->outputs;
    if (given < set->count || (set->count > 0 && !buses)) return 0;
    for (int32_t bus = 0; bus < set->count; ++bus) {
      const int channels = channels_of(set->arrangement[bus]);
      if (buses[bus].channels < channels || (channels > 0 && !buses[bus].buffers)) return 0;
      for (int c = 0; c < channels; ++c)
        if (!buses[bus].buffers[c]) return 0;
    }
  }
  return 1;
}

/* Reads every input channel (the side-chain must be silent, as hosts pass it) and silences every
 * output but the main one, as a plug-in with several outputs writes them all. */
static void touch_buses(struct plugin* p, const struct process_data* data) {
  for (int32_t bus = 0; bus < p->buses[0].count; ++bus) {
    double sum = 0;
    for (int c = 0; c < channels_of(p->buses[0].arrangement[bus]); ++c)
      for (int32_t i = 0; i < data->samples; ++i) sum += fabs(data->inputs[bus].buffers[c][i]);
    if (bus > 0 && sum > 0 && !p->short_noted) note_call("%s: aux input %d not silent", p->name, bus);
  }
  for (int32_t bus = 1; bus < p->buses[1].count; ++bus)
    for (int c = 0; c < channels_of(p->buses[1].arrangement[bus]); ++c)
      for (int32_t i = 0; i < data->samples; ++i) data->outputs[bus].buffers[c][i] = 0.9f; /* loud: never the lane's */
}

/* Writes the block's layout to the record when it changes: "process in {channels,...} out {...}";
 * the bus classes only, whose buses are what they are tested for. */
static void note_layout(struct plugin* p, const struct process_data* data) {
  if (!p->refuses_other_arrangements) return;
  char seen[96];
  int used = snprintf(seen, sizeof seen, "in");
  for (int32_t bus = 0; bus < data->inputs_count && data->inputs && used < (int)sizeof seen; ++bus)
    used += snprintf(seen + used, sizeof seen - (size_t)used, " %d", data->inputs[bus].channels);
  if (used < (int)sizeof seen) used += snprintf(seen + used, sizeof seen - (size_t)used, " out");
  for (int32_t bus = 0; bus < data->outputs_count && data->outputs && used < (int)sizeof seen; ++bus)
    used += snprintf(seen + used, sizeof seen - (size_t)used, " %d", data->outputs[bus].channels);
  if (strcmp(seen, p->seen_buses) == 0) return;
  memcpy(p->seen_buses, seen, sizeof seen);
  note_call("%s: process %s", p->name, seen);
}

/* What the plug-in reports of itself each block, as framework-made plug-ins do: every class
 * asserts that the host gave both output lists (on every block, as they do), and the gain writes
 * its meter and one event into them, which must be empty at the start of each block. */
static void report(struct plugin* p, const struct process_data* data) {
  struct changes* changes = data->output_changes;
  struct event_list* events = data->output_events;
  if (!changes || !events) {
    note_call("%s: no output lists", p->name);
    return;
  }
  if (p->kind != KIND_GAIN) return;
  if (changes->table->count(changes) != 0 || events->table->count(events) != 0)
    note_call("%s: output lists not emptied", p->name);
  const uint32_t meter = 2;
  int32_t index = -1;
  struct queue* q = changes->table->add_data(changes, &meter, &index);
  if (!q || q->table->add_point(q, 0, 0.5 * p->gain, &index) != OK || q->table->id(q) != meter)
    note_call("%s: meter refused", p->name);
  struct event e;
  memset(&e, 0, sizeof e);
  e.type = 1;
  if (events->table->add(events, &e) != OK) note_call("%s: output event refused", p->name);
}

static result_t process(void* self, struct process_data* data) {
  struct plugin* p = from_processor(self);
  report(p, data);
  take_changes(p, data->input_changes);
  take_events(p, data->input_events);
  note_layout(p, data);
  if (!buses_complete(p, data)) {
    if (!p->short_noted) note_call("%s: short buses", p->name);
    p->short_noted = 1;
    return INVALID;
  }
  touch_buses(p, data);
  if (p->buses[1].count < 1) return OK;
  /* A bus the host left off has no channels for the plug-in: the side-chain effect then gates
   * everything away, as side-chain plug-ins do with a side-chain of nothing. */
  if (p->kind == KIND_SIDECHAIN && !p->buses[0].active[1]) {
    if (!p->sidechain_noted) note_call("%s: side-chain of 0 channels", p->name);
    p->sidechain_noted = 1;
    for (int c = 0; c < channels_of(p->buses[1].arrangement[0]); ++c)
      memset(data->outputs[0].buffers[c], 0, sizeof(float) * (size_t)data->samples);
    return OK;
  }
  float** out = data->outputs[0].buffers;
  const int32_t n = data->samples;
  if (takes_notes(p)) {
    for (int32_t i = 0; i < n; ++i) out[0][i] = out[1][i] = 0;
    for (int key = 0; key < KEYS; ++key) {
      if (p->velocity[key] <= 0) continue;
      const double step = 2 * M_PI * 440.0 * pow(2.0, (key - 69) / 12.0) / p->sample_rate;
      const int32_t end = p->until[key] > 0 && p->until[key] - 1 < n ? p->until[key] - 1 : n;
      for (int32_t i = p->from[key]; i < end; ++i) {
        const float v = (float)(0.25 * p->velocity[key] * sin(p->phase[key]));
        out[0][i] += v;
        out[1][i] += v;
        p->phase[key] += step;
      }
      p->from[key] = 0;
      if (p->until[key] > 0) p->velocity[key] = 0;
      p->until[key] = 0;
    }
    return OK;
  }
  const float gain = (float)(2.0 * p->gain);
  float** in = p->buses[0].count > 0 ? data->inputs[0].buffers : 0;
  const int in_channels = p->buses[0].count > 0 ? channels_of(p->buses[0].arrangement[0]) : 0;
  for (int c = 0; c < channels_of(p->buses[1].arrangement[0]); ++c)
    for (int32_t i = 0; i < n; ++i) out[c][i] = in && in_channels > 0 ? in[c < in_channels ? c : 0][i] * gain : 0;
  return OK;
}
static uint32_t get_tail_samples(void* self) {
  (void)self;
  return 0;
}

static const struct {
  struct unknown_table unknown;
  void* own[8];
} processor_table = {
    {processor_query, processor_add_ref, processor_release},
    {(void*)set_bus_arrangements, (void*)get_bus_arrangement, (void*)can_process_sample_size,
     (void*)get_latency_samples, (void*)setup_processing, (void*)set_processing, (void*)process,
     (void*)get_tail_samples},
};

/* ---- IEditController ---- */

static result_t controller_initialize(void* self, void* context) { return initialize(from_controller(self), context); }
static result_t controller_terminate(void* self) { return terminate(from_controller(self)); }

static result_t set_component_state(void* self, struct stream* state) {
  struct plugin* p = from_controller(self);
  double gain = 0;
  int32_t read = 0;
  if (!state || state->table->read(state, &gain, 8, &read) != OK || read != 8) return FALSE_;
  note_call("%s: setComponentState", p->name);
  p->params[0] = gain;
  return OK;
}
/* The controller's own state: its five parameters, 8 bytes each. */
static result_t controller_set_state(void* self, struct stream* state) {
  struct plugin* p = from_controller(self);
  double values[PARAM_COUNT];
  int32_t read = 0;
  if (!state || state->table->read(state, values, sizeof values, &read) != OK || read != (int32_t)sizeof values)
    return FALSE_;
  note_call("%s: controller setState", p->name);
  memcpy(p->params, values, sizeof values);
  return OK;
}
static result_t controller_get_state(void* self, struct stream* state) {
  struct plugin* p = from_controller(self);
  int32_t written = 0;
  if (!state) return FALSE_;
  return state->table->write(state, p->params, sizeof p->params, &written);
}
static int32_t get_parameter_count(void* self) {
  (void)self;
  return PARAM_COUNT;
}
static result_t get_parameter_info(void* self, int32_t index, struct parameter_info* info) {
  (void)self;
  if (index < 0 || index >= PARAM_COUNT || !info) return INVALID;
  info->id = (uint32_t)index;
  put_text16(info->title, parameters[index].title);
  put_text16(info->short_title, parameters[index].title);
  put_text16(info->units, parameters[index].units);
  info->step_count = parameters[index].steps;
  info->default_normalized = parameters[index].default_normalized;
  info->unit_id = 0;
  info->flags = parameters[index].flags;
  return OK;
}
static result_t get_param_string_by_value(void* self, uint32_t id, double value, uint16_t* string) {
  (void)self, (void)id, (void)value, (void)string;
  return NOT_IMPLEMENTED;
}
static result_t get_param_value_by_string(void* self, uint32_t id, uint16_t* string, double* value) {
  (void)self, (void)id, (void)string, (void)value;
  return NOT_IMPLEMENTED;
}
static double normalized_to_plain(void* self, uint32_t id, double n) {
  (void)self;
  return to_plain(id, n);
}
static double plain_to_normalized(void* self, uint32_t id, double plain) {
  (void)self;
  return to_normalized(id, plain);
}
static double get_param_normalized(void* self, uint32_t id) {
  struct plugin* p = from_controller(self);
  return id < PARAM_COUNT ? p->params[id] : 0;
}
static result_t set_param_normalized(void* self, uint32_t id, double value) {
  struct plugin* p = from_controller(self);
  if (id >= PARAM_COUNT) return INVALID;
  note_call("%s: setParamNormalized %u %.4f", p->name, id, value);
  p->params[id] = value;
  return OK;
}
static result_t set_component_handler(void* self, struct handler* handler) {
  struct plugin* p = from_controller(self);
  note_call("%s: setComponentHandler", p->name);
  if (handler) handler->table->unknown.add_ref(handler);
  if (p->handler) p->handler->table->unknown.release(p->handler);
  p->handler = handler;
  return OK;
}

/* ---- the editor ---- */

static struct view* from_view(void* self) { return (struct view*)self; }
static struct view* from_event_handler(void* self) {
  return (struct view*)((char*)self - offsetof(struct view, event_handler));
}
static struct view* from_timer_handler(void* self) {
  return (struct view*)((char*)self - offsetof(struct view, timer_handler));
}

static uint32_t view_retain(struct view* v) { return __atomic_add_fetch(&v->references, 1, __ATOMIC_RELAXED); }
static uint32_t view_drop(struct view* v) {
  uint32_t left = __atomic_sub_fetch(&v->references, 1, __ATOMIC_ACQ_REL);
  if (left == 0) {
    note_call("%s: view freed", v->owner->name);
    if (v->frame) v->frame->table->unknown.release(v->frame);
    drop(v->owner);
    free(v);
  }
  return left;
}

/* Every face of the view answers for all of them. */
static result_t view_query_any(struct view* v, const unsigned char* iid, void** obj) {
  if (!obj) return INVALID;
  void* face = 0;
  if (!memcmp(iid, unknown_iid, 16) || !memcmp(iid, view_iid, 16)) face = &v->table;
  else if (!memcmp(iid, event_handler_iid, 16)) face = &v->event_handler;
  else if (!memcmp(iid, timer_handler_iid, 16)) face = &v->timer_handler;
  if (!face) {
    *obj = 0;
    return NO_INTERFACE;
  }
  view_retain(v);
  *obj = face;
  return OK;
}
static result_t view_query(void* self, const unsigned char* iid, void** obj) { return view_query_any(from_view(self), iid, obj); }
static uint32_t view_add_ref(void* self) { return view_retain(from_view(self)); }
static uint32_t view_release(void* self) { return view_drop(from_view(self)); }

static void draw(struct view* v) {
  if (!v->display || !v->embedded) return;
  XSetForeground(v->display, v->gc, EDITOR_COLOUR);
  XFillRectangle(v->display, v->window, v->gc, 0, 0, (unsigned)v->window_width, (unsigned)v->window_height);
  XFlush(v->display);
  if (!v->drawn) note_call("%s: drawn", v->owner->name);
  v->drawn = 1;
}

/* The size an editor asks its host for once embedded, from ORVALUNE_FIXTURE_RESIZE ("{w}x{h}"). */
static int asked_size(int32_t* width, int32_t* height) {
  const char* size = getenv("ORVALUNE_FIXTURE_RESIZE");
  return size && sscanf(size, "%dx%d", width, height) == 2 && *width > 0 && *height > 0;
}

/* Takes what the X server sent the editor's connection. */
static void take_x_events(struct view* v) {
  if (!v->display) return;
  while (XPending(v->display)) {
    XEvent event;
    XNextEvent(v->display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == v->xembed && event.xclient.data.l[1] == 0) {
      /* XEMBED_EMBEDDED_NOTIFY: the host embeds the window, which may show now. */
      if (!v->embedded) note_call("%s: embedded", v->owner->name);
      v->embedded = 1;
      XMapWindow(v->display, v->window);
      XFlush(v->display);
      struct view_rect wanted = {0, 0, 0, 0};
      if (v->frame && asked_size(&wanted.right, &wanted.bottom))
        note_call("%s: resizeView %d", v->owner->name, v->frame->table->resize_view(v->frame, v, &wanted));
    } else if (event.type == Expose && event.xexpose.count == 0) {
      draw(v);
    }
  }
}

static result_t event_handler_query(void* self, const unsigned char* iid, void** obj) {
  return view_query_any(from_event_handler(self), iid, obj);
}
static uint32_t event_handler_add_ref(void* self) { return view_retain(from_event_handler(self)); }
static uint32_t event_handler_release(void* self) { return view_drop(from_event_handler(self)); }
static void on_fd_is_set(void* self, int fd) {
  (void)fd;
  take_x_events(from_event_handler(self));
}
static const struct {
  struct unknown_table unknown;
  void* own[1];
} event_handler_table = {{event_handler_query, event_handler_add_ref, event_handler_release}, {(void*)on_fd_is_set}};

static result_t timer_handler_query(void* self, const unsigned char* iid, void** obj) {
  return view_query_any(from_timer_handler(self), iid, obj);
}
static uint32_t timer_handler_add_ref(void* self) { return view_retain(from_timer_handler(self)); }
static uint32_t timer_handler_release(void* self) { return view_drop(from_timer_handler(self)); }
static void on_timer(void* self) {
  struct view* v = from_timer_handler(self);
  if (v->ticks++ == 0) note_call("%s: timer", v->owner->name);
  take_x_events(v);
}
static const struct {
  struct unknown_table unknown;
  void* own[1];
} timer_handler_table = {{timer_handler_query, timer_handler_add_ref, timer_handler_release}, {(void*)on_timer}};

static result_t view_platform_supported(void* self, const char* type) {
  (void)self;
  return type && !strcmp(type, "X11EmbedWindowID") ? OK : FALSE_;
}
static result_t view_attached(void* self, void* parent, const char* type) {
  struct view* v = from_view(self);
  if (!type || strcmp(type, "X11EmbedWindowID")) return FALSE_;
  note_call("%s: attached %lu", v->owner->name, (unsigned long)(uintptr_t)parent);
  v->owner->view_open = 1;
  /* Under a display the editor is a real child window of the given one, of at least 200 x 100,
   * unmapped until the host embeds it. */
  if (!getenv("DISPLAY") || !(v->display = XOpenDisplay(NULL))) return OK;
  v->window_width = v->width > 0 ? v->width : 200;
  v->window_height = v->height > 0 ? v->height : 100;
  v->window = XCreateSimpleWindow(v->display, (Window)(uintptr_t)parent, 0, 0, (unsigned)v->window_width,
                                  (unsigned)v->window_height, 0, 0, 0);
  XSelectInput(v->display, v->window, ExposureMask | StructureNotifyMask);
  v->gc = XCreateGC(v->display, v->window, 0, NULL);
  v->xembed = XInternAtom(v->display, "_XEMBED", False);
  XSync(v->display, False);
  note_call("%s: window %lu", v->owner->name, (unsigned long)v->window);
  void* loop = 0;
  if (v->frame && v->frame->table->unknown.query_interface(v->frame, run_loop_iid, &loop) == OK && loop) {
    v->loop = loop;
    const result_t fd = v->loop->table->register_event_handler(v->loop, &v->event_handler, ConnectionNumber(v->display));
    const result_t timer = v->loop->table->register_timer(v->loop, &v->timer_handler, 20);
    note_call("%s: registered %d %d", v->owner->name, fd, timer);
  }
  return OK;
}
static result_t view_removed(void* self) {
  struct view* v = from_view(self);
  note_call("%s: removed", v->owner->name);
  v->owner->view_open = 0;
  if (v->loop) {
    v->loop->table->unregister_event_handler(v->loop, &v->event_handler);
    v->loop->table->unregister_timer(v->loop, &v->timer_handler);
    v->loop->table->unknown.release(v->loop);
    v->loop = 0;
  }
  if (v->display) {
    XFreeGC(v->display, v->gc);
    XDestroyWindow(v->display, v->window);
    XSync(v->display, False);
    XCloseDisplay(v->display);
    v->display = NULL;
  }
  return OK;
}
static result_t view_not_implemented() { return NOT_IMPLEMENTED; }
static result_t view_get_size(void* self, struct view_rect* size) {
  struct view* v = from_view(self);
  if (!size) return INVALID;
  size->left = 10;
  size->top = 20;
  size->right = 10 + v->width;
  size->bottom = 20 + v->height;
  return OK;
}
/* The host gives the size it settled on: the window follows it. */
static result_t view_on_size(void* self, struct view_rect* size) {
  struct view* v = from_view(self);
  if (!size) return INVALID;
  v->width = v->window_width = size->right - size->left;
  v->height = v->window_height = size->bottom - size->top;
  note_call("%s: onSize %dx%d", v->owner->name, v->width, v->height);
  if (v->display && v->width > 0 && v->height > 0) {
    XResizeWindow(v->display, v->window, (unsigned)v->width, (unsigned)v->height);
    XFlush(v->display);
    draw(v);
  }
  return OK;
}
static result_t view_set_frame(void* self, struct frame* frame) {
  struct view* v = from_view(self);
  note_call(frame ? "%s: setFrame" : "%s: setFrame none", v->owner->name);
  if (frame) frame->table->unknown.add_ref(frame);
  if (v->frame) v->frame->table->unknown.release(v->frame);
  v->frame = frame;
  return OK;
}

static const struct {
  struct unknown_table unknown;
  void* own[12];
} view_table = {
    {view_query, view_add_ref, view_release},
    {(void*)view_platform_supported, (void*)view_attached, (void*)view_removed, (void*)view_not_implemented,
     (void*)view_not_implemented, (void*)view_not_implemented, (void*)view_get_size, (void*)view_on_size,
     (void*)view_not_implemented, (void*)view_set_frame, (void*)view_not_implemented,
     (void*)view_not_implemented},
};

static void* create_view(void* self, const char* name) {
  struct plugin* p = from_controller(self);
  if (!name || strcmp(name, "editor")) return 0;
  const char* no_view = getenv("ORVALUNE_FIXTURE_NO_VIEW");
  if (no_view && *no_view && !strncmp(p->name, no_view, strlen(no_view))) return 0;
  struct view* v = calloc(1, sizeof *v);
  if (!v) return 0;
  v->table = &view_table;
  v->event_handler = &event_handler_table;
  v->timer_handler = &timer_handler_table;
  v->references = 1;
  v->owner = p;
  retain(p);
  /* The synth reports no size at all; the gain a proper one. */
  v->width = p->kind == KIND_SYNTH ? 0 : 640;
  v->height = p->kind == KIND_SYNTH ? 0 : 480;
  note_call("%s: createView", p->name);
  return v;
}

static const struct {
  struct unknown_table unknown;
  void* base[2];
  void* own[13];
} controller_table = {
    {controller_query, controller_add_ref, controller_release},
    {(void*)controller_initialize, (void*)controller_terminate},
    {(void*)set_component_state, (void*)controller_set_state, (void*)controller_get_state, (void*)get_parameter_count,
     (void*)get_parameter_info, (void*)get_param_string_by_value, (void*)get_param_value_by_string,
     (void*)normalized_to_plain, (void*)plain_to_normalized, (void*)get_param_normalized, (void*)set_param_normalized,
     (void*)set_component_handler, (void*)create_view},
};

/* ---- IConnectionPoint ---- */

static result_t connect(void* self, void* other) {
  note_call("%s: connect%s", from_connection(self)->name, other ? "" : " to nothing");
  from_connection(self)->connected = other != 0;
  return OK;
}
static result_t disconnect(void* self, void* other) {
  note_call("%s: disconnect%s", from_connection(self)->name, other ? "" : " from nothing");
  from_connection(self)->connected = 0;
  return OK;
}
static result_t notify(void* self, void* message) {
  (void)self, (void)message;
  return OK;
}

static const struct {
  struct unknown_table unknown;
  void* own[3];
} connection_table = {
    {connection_query, connection_add_ref, connection_release},
    {(void*)connect, (void*)disconnect, (void*)notify},
};

/* ---- making objects ---- */

static const char* name_of(int kind) {
  switch (kind) {
    case KIND_SYNTH: return "Fixture Synth";
    case KIND_GAIN: return "Fixture Gain";
    case KIND_GAIN_CONTROLLER: return "Fixture Gain Controller";
    case KIND_FAIL_INIT: return "Unstartable";
    case KIND_NO_PROCESSOR: return "Silent";
    case KIND_FAIL_SETUP: return "Unsetup";
    case KIND_FAIL_ACTIVE: return "Switchless";
    case KIND_MONO_IN: return "Mono In Effect";
    case KIND_SIDECHAIN: return "Sidechain Effect";
    case KIND_MULTI_OUT: return "Multi Out Synth";
    default: return "Fixture";
  }
}

/* The main buses are active by default; an aux bus only when its class says so. */
static void add_bus(struct bus_set* set, uint64_t arrangement, int32_t type) {
  set->arrangement[set->count] = arrangement;
  set->type[set->count] = type;
  set->flags[set->count] = type == 0 ? 1 : 0;
  ++set->count;
}

/* What each class declares before a host settles its arrangements. */
static void set_up_buses(struct plugin* p) {
  struct bus_set* in = &p->buses[0];
  struct bus_set* out = &p->buses[1];
  switch (p->kind) {
    case KIND_SYNTH: add_bus(out, STEREO, 0); break;
    case KIND_GAIN_CONTROLLER: break;
    case KIND_MONO_IN: /* a mono main input, a stereo output, nothing else */
      add_bus(in, MONO, 0);
      add_bus(out, STEREO, 0);
      p->refuses_other_arrangements = 1;
      break;
    case KIND_SIDECHAIN: /* a stereo main bus and a mono side-chain, active by default */
      add_bus(in, STEREO, 0);
      add_bus(in, MONO, 1);
      in->flags[1] = 1;
      add_bus(out, STEREO, 0);
      p->refuses_other_arrangements = 1;
      break;
    case KIND_MULTI_OUT: /* a stereo main output, two stereo and one mono aux outputs */
      add_bus(out, STEREO, 0);
      add_bus(out, STEREO, 1);
      add_bus(out, STEREO, 1);
      add_bus(out, MONO, 1);
      p->refuses_other_arrangements = 1;
      break;
    default:
      add_bus(in, STEREO, 0);
      add_bus(out, STEREO, 0);
      break;
  }
}

result_t fixture_create(int kind, const unsigned char* iid, void** obj) {
  if (kind == KIND_FAIL_CREATE) return FALSE_;
  if (kind == KIND_NULL_CREATE) return OK; /* *obj stays none */
  struct plugin* p = calloc(1, sizeof *p);
  if (!p) return FALSE_;
  p->component = &component_table;
  p->processor = &processor_table;
  p->controller = &controller_table;
  p->connection = &connection_table;
  p->kind = kind;
  p->name = name_of(kind);
  p->controller_only = kind == KIND_GAIN_CONTROLLER;
  set_up_buses(p);
  p->sample_rate = 44100;
  p->gain = 0.5;
  for (int i = 0; i < PARAM_COUNT; ++i) p->params[i] = parameters[i].default_normalized;
  p->references = 1;
  result_t answer = query(p, iid, obj);
  drop(p); /* the answer holds the one reference, or nothing does */
  if (answer == OK) note_call("%s: created", p->name);
  return answer;
}
