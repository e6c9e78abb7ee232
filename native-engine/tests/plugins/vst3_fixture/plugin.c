/* The test plug-in's objects: one record type serves as component, audio processor, edit
 * controller and connection point, each interface a table pointer inside the record; which of them
 * it answers depends on its kind. The synth sounds a sine per held note and is its own controller;
 * the gain scales its input and has a separate controller, connected through connection points.
 * Every lifecycle call is written to the record of calls as "<name>: <call>". */
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "fixture.h"

/* Last: Xlib's macros would clash with the names above. */
#include <X11/Xlib.h>

enum { PARAM_COUNT = 5, KEYS = 128 };

struct plugin {
  const void* component; /* first: the object's own address is its component */
  const void* processor;
  const void* controller;
  const void* connection;
  uint32_t references;
  int kind;
  const char* name;
  int controller_only;
  /* component and processor */
  int has_input;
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

struct view {
  const void* table;
  uint32_t references;
  struct plugin* owner;
  int32_t width, height;
  Display* display; /* while attached on a reachable X server: the editor's child window */
  Window window;
};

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

static int answers_controller(const struct plugin* p) { return p->kind == KIND_SYNTH || p->controller_only; }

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
  *obj = face;
  return OK;
}

static uint32_t retain(struct plugin* p) { return __atomic_add_fetch(&p->references, 1, __ATOMIC_RELAXED); }
static uint32_t drop(struct plugin* p) {
  uint32_t left = __atomic_sub_fetch(&p->references, 1, __ATOMIC_ACQ_REL);
  if (left == 0) {
    note_call("%s: freed", p->name);
    if (p->handler) p->handler->table->unknown.release(p->handler);
    free(p);
  }
  return left;
}

#define FACES(face)                                                                                           \
  static result_t face##_query(void* self, const unsigned char* iid, void** obj) {                          \
    return query(from_##face(self), iid, obj);                                                              \
  }                                                                                                          \
  static uint32_t face##_add_ref(void* self) { return retain(from_##face(self)); }                          \
  static uint32_t face##_release(void* self) { return drop(from_##face(self)); }
FACES(component)
FACES(processor)
FACES(controller)
FACES(connection)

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
static result_t terminate(struct plugin* p) {
  note_call("%s: terminate", p->name);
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
static int32_t get_bus_count(void* self, int32_t type, int32_t direction) {
  struct plugin* p = from_component(self);
  if (direction == 1) return type == 0 ? 1 : 0; /* one audio output */
  if (type == 0) return p->has_input;
  return p->kind == KIND_SYNTH; /* the synth takes notes */
}
static result_t get_bus_info(void* self, int32_t type, int32_t direction, int32_t index, void* bus) {
  (void)self, (void)type, (void)direction, (void)index, (void)bus;
  return NOT_IMPLEMENTED;
}
static result_t get_routing_info(void* self, void* in, void* out) {
  (void)self, (void)in, (void)out;
  return NOT_IMPLEMENTED;
}
static result_t activate_bus(void* self, int32_t type, int32_t direction, int32_t index, uint8_t state) {
  note_call("%s: activateBus %d %d %d %d", from_component(self)->name, type, direction, index, state);
  return OK;
}
static result_t set_active(void* self, uint8_t state) {
  struct plugin* p = from_component(self);
  note_call("%s: setActive %d", p->name, state);
  return p->kind == KIND_FAIL_ACTIVE && state ? FALSE_ : OK;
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

static result_t set_bus_arrangements(void* self, uint64_t* inputs, int32_t ins, uint64_t* outputs, int32_t outs) {
  note_call("%s: setBusArrangements %d:%llu %d:%llu", from_processor(self)->name, ins,
            ins > 0 && inputs ? (unsigned long long)inputs[0] : 0ull, outs,
            outs > 0 && outputs ? (unsigned long long)outputs[0] : 0ull);
  return OK;
}
static result_t get_bus_arrangement(void* self, int32_t direction, int32_t index, uint64_t* arrangement) {
  (void)self, (void)direction, (void)index;
  if (arrangement) *arrangement = 3;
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
  note_call("%s: setProcessing %d", from_processor(self)->name, state);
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

static result_t process(void* self, struct process_data* data) {
  struct plugin* p = from_processor(self);
  take_changes(p, data->input_changes);
  take_events(p, data->input_events);
  if (data->outputs_count < 1 || !data->outputs || data->outputs[0].channels < 2) return INVALID;
  float** out = data->outputs[0].buffers;
  const int32_t n = data->samples;
  if (p->kind == KIND_SYNTH) {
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
  float** in = data->inputs_count > 0 && data->inputs ? data->inputs[0].buffers : 0;
  for (int c = 0; c < 2; ++c)
    for (int32_t i = 0; i < n; ++i) out[c][i] = in ? in[c][i] * gain : 0;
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
static result_t view_query(void* self, const unsigned char* iid, void** obj) {
  if (!obj) return INVALID;
  if (memcmp(iid, unknown_iid, 16) && memcmp(iid, view_iid, 16)) {
    *obj = 0;
    return NO_INTERFACE;
  }
  __atomic_add_fetch(&from_view(self)->references, 1, __ATOMIC_RELAXED);
  *obj = self;
  return OK;
}
static uint32_t view_add_ref(void* self) { return __atomic_add_fetch(&from_view(self)->references, 1, __ATOMIC_RELAXED); }
static uint32_t view_release(void* self) {
  struct view* v = from_view(self);
  uint32_t left = __atomic_sub_fetch(&v->references, 1, __ATOMIC_ACQ_REL);
  if (left == 0) {
    note_call("%s: view freed", v->owner->name);
    drop(v->owner);
    free(v);
  }
  return left;
}
static result_t view_platform_supported(void* self, const char* type) {
  (void)self;
  return type && !strcmp(type, "X11EmbedWindowID") ? OK : FALSE_;
}
static result_t view_attached(void* self, void* parent, const char* type) {
  struct view* v = from_view(self);
  if (!type || strcmp(type, "X11EmbedWindowID")) return FALSE_;
  note_call("%s: attached %lu", v->owner->name, (unsigned long)(uintptr_t)parent);
  v->owner->view_open = 1;
  /* Under a display the editor is a real child window of the given one, of at least 200 x 100. */
  if (getenv("DISPLAY") && (v->display = XOpenDisplay(NULL))) {
    v->window = XCreateSimpleWindow(v->display, (Window)(uintptr_t)parent, 0, 0, v->width > 0 ? v->width : 200,
                                    v->height > 0 ? v->height : 100, 0, 0, 0);
    XMapWindow(v->display, v->window);
    XSync(v->display, False);
    note_call("%s: window %lu", v->owner->name, (unsigned long)v->window);
  }
  return OK;
}
static result_t view_removed(void* self) {
  struct view* v = from_view(self);
  note_call("%s: removed", v->owner->name);
  v->owner->view_open = 0;
  if (v->display) {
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

static const struct {
  struct unknown_table unknown;
  void* own[12];
} view_table = {
    {view_query, view_add_ref, view_release},
    {(void*)view_platform_supported, (void*)view_attached, (void*)view_removed, (void*)view_not_implemented,
     (void*)view_not_implemented, (void*)view_not_implemented, (void*)view_get_size, (void*)view_not_implemented,
     (void*)view_not_implemented, (void*)view_not_implemented, (void*)view_not_implemented,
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
  return OK;
}
static result_t disconnect(void* self, void* other) {
  note_call("%s: disconnect%s", from_connection(self)->name, other ? "" : " from nothing");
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
    default: return "Fixture";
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
  p->has_input = kind != KIND_SYNTH;
  p->sample_rate = 44100;
  p->gain = 0.5;
  for (int i = 0; i < PARAM_COUNT; ++i) p->params[i] = parameters[i].default_normalized;
  p->references = 1;
  result_t answer = query(p, iid, obj);
  drop(p); /* the answer holds the one reference, or nothing does */
  if (answer == OK) note_call("%s: created", p->name);
  return answer;
}
