/* The test plug-in's own view of the VST 3 binary interface: the tables of the interfaces it
 * implements or calls, each a list of function pointers whose first argument is the object, in
 * the order the format publishes them. Written for the test plug-in alone; the host declares the
 * same interface separately. */
#ifndef ORVALUNE_VST3_FIXTURE_H
#define ORVALUNE_VST3_FIXTURE_H

#include <stdint.h>

typedef int32_t result_t;
enum { OK = 0, FALSE_ = 1, NO_INTERFACE = -1, INVALID = 2, NOT_IMPLEMENTED = 3 };

/* The IDs as the format lays them out on Linux: each 32-bit word most significant byte first. */
#define ID(a, b, c, d)                                                                                      \
  {                                                                                                         \
    (a) >> 24 & 0xFF, (a) >> 16 & 0xFF, (a) >> 8 & 0xFF, (a)&0xFF, (b) >> 24 & 0xFF, (b) >> 16 & 0xFF,      \
        (b) >> 8 & 0xFF, (b)&0xFF, (c) >> 24 & 0xFF, (c) >> 16 & 0xFF, (c) >> 8 & 0xFF, (c)&0xFF,           \
        (d) >> 24 & 0xFF, (d) >> 16 & 0xFF, (d) >> 8 & 0xFF, (d)&0xFF                                       \
  }

extern const unsigned char unknown_iid[16];
extern const unsigned char factory_iid[16];
extern const unsigned char factory2_iid[16];
extern const unsigned char component_iid[16];
extern const unsigned char processor_iid[16];
extern const unsigned char controller_iid[16];
extern const unsigned char connection_iid[16];
extern const unsigned char view_iid[16];
extern const unsigned char stream_iid[16];
extern const unsigned char frame_iid[16];
extern const unsigned char run_loop_iid[16];
extern const unsigned char event_handler_iid[16];
extern const unsigned char timer_handler_iid[16];

/* Appends one line to the record of calls (the file named by ORVALUNE_FIXTURE_LOG). */
void note_call(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Any object: the three first slots. */
struct unknown_table {
  result_t (*query_interface)(void* self, const unsigned char* iid, void** obj);
  uint32_t (*add_ref)(void* self);
  uint32_t (*release)(void* self);
};
struct unknown {
  const struct unknown_table* table;
};

/* The host's byte stream: read, write, seek, tell. */
struct stream_table {
  struct unknown_table unknown;
  result_t (*read)(void* self, void* buffer, int32_t bytes, int32_t* done);
  result_t (*write)(void* self, const void* buffer, int32_t bytes, int32_t* done);
  result_t (*seek)(void* self, int64_t position, int32_t mode, int64_t* result);
  result_t (*tell)(void* self, int64_t* position);
};
struct stream {
  const struct stream_table* table;
};

/* The host's lists handed in with each block. */
struct event {
  int32_t bus;
  int32_t offset;
  double ppq;
  uint16_t flags;
  uint16_t type; /* 0 note on, 1 note off */
  union {
    struct {
      int16_t channel;
      int16_t pitch;
      float tuning;
      float velocity;
      int32_t length;
      int32_t note_id;
    } on;
    struct {
      int16_t channel;
      int16_t pitch;
      float velocity;
      int32_t note_id;
      float tuning;
    } off;
    struct {
      void* a;
      void* b;
      void* c;
    } widest;
  } u;
};
struct event_list_table {
  struct unknown_table unknown;
  int32_t (*count)(void* self);
  result_t (*get)(void* self, int32_t index, struct event* e);
  result_t (*add)(void* self, struct event* e);
};
struct event_list {
  const struct event_list_table* table;
};

struct queue_table {
  struct unknown_table unknown;
  uint32_t (*id)(void* self);
  int32_t (*point_count)(void* self);
  result_t (*point)(void* self, int32_t index, int32_t* offset, double* value);
  result_t (*add_point)(void* self, int32_t offset, double value, int32_t* index);
};
struct queue {
  const struct queue_table* table;
};
struct changes_table {
  struct unknown_table unknown;
  int32_t (*count)(void* self);
  struct queue* (*data)(void* self, int32_t index);
  struct queue* (*add_data)(void* self, const uint32_t* id, int32_t* index);
};
struct changes {
  const struct changes_table* table;
};

struct bus_buffers {
  int32_t channels;
  uint64_t silence;
  float** buffers;
};

struct process_data {
  int32_t mode;
  int32_t sample_size;
  int32_t samples;
  int32_t inputs_count;
  int32_t outputs_count;
  struct bus_buffers* inputs;
  struct bus_buffers* outputs;
  struct changes* input_changes;
  struct changes* output_changes;
  struct event_list* input_events;
  struct event_list* output_events;
  void* context;
};

struct process_setup {
  int32_t mode;
  int32_t sample_size;
  int32_t max_samples;
  double sample_rate;
};

struct parameter_info {
  uint32_t id;
  uint16_t title[128];
  uint16_t short_title[128];
  uint16_t units[128];
  int32_t step_count;
  double default_normalized;
  int32_t unit_id;
  int32_t flags;
};

struct view_rect {
  int32_t left, top, right, bottom;
};

/* The host's editor frame, and the run loop it also answers (Linux): handlers on descriptors and
 * timers, each handler an object with one call. */
struct frame_table {
  struct unknown_table unknown;
  result_t (*resize_view)(void* self, void* view, struct view_rect* size);
};
struct frame {
  const struct frame_table* table;
};
struct run_loop_table {
  struct unknown_table unknown;
  result_t (*register_event_handler)(void* self, void* handler, int fd);
  result_t (*unregister_event_handler)(void* self, void* handler);
  result_t (*register_timer)(void* self, void* handler, uint64_t milliseconds);
  result_t (*unregister_timer)(void* self, void* handler);
};
struct run_loop {
  const struct run_loop_table* table;
};

/* The host's component handler, as the controller calls it. */
struct handler_table {
  struct unknown_table unknown;
  result_t (*begin_edit)(void* self, uint32_t id);
  result_t (*perform_edit)(void* self, uint32_t id, double value);
  result_t (*end_edit)(void* self, uint32_t id);
  result_t (*restart)(void* self, int32_t flags);
};
struct handler {
  const struct handler_table* table;
};

/* What a class is made of. */
enum {
  KIND_SYNTH = 1,           /* an instrument that is its own controller */
  KIND_GAIN_CONTROLLER = 2, /* the gain's controller, a class of its own */
  KIND_GAIN = 3,            /* an effect with a separate controller */
  KIND_FAIL_CREATE = 4,     /* createInstance fails */
  KIND_NULL_CREATE = 5,     /* createInstance succeeds without an object */
  KIND_FAIL_INIT = 6,       /* initialize fails */
  KIND_NO_PROCESSOR = 7,    /* no audio processor */
  KIND_FAIL_SETUP = 8,      /* setupProcessing fails */
  KIND_FAIL_ACTIVE = 9,     /* setActive(true) fails */
  KIND_MONO_IN = 10,        /* an effect with a mono main input that refuses stereo */
  KIND_SIDECHAIN = 11,      /* an effect with a mono side-chain input */
  KIND_MULTI_OUT = 12       /* an instrument with four outputs */
};

/* A new object of the kind, answering iid; OK, or why not. */
result_t fixture_create(int kind, const unsigned char* iid, void** obj);
/* The class ID of a kind's class in this library. */
const unsigned char* fixture_class_id(int kind);

#endif
