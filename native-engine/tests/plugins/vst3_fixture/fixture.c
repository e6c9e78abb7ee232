/* A VST 3 test plug-in, written in plain C with its own tables and IDs so that it shares no
 * declaration with the host that loads it: a mistake on either side shows as a failing test
 * instead of being mirrored.
 *
 * Its factory offers three classes: an instrument ("Instrument|Synth"), a component controller
 * (not an audio module, so hosts leave it out) and an effect ("Fx").
 *
 * Every entry-point call is appended as one line to the file named by ORVALUNE_FIXTURE_LOG, so a
 * test can read the calls even after the library was unloaded. With ORVALUNE_FIXTURE_LOG_THREADS
 * set, each line ends in " @{process id}:{thread id}" (a process's main thread has its own id).
 * The controllers of the classes whose names begin with ORVALUNE_FIXTURE_NO_VIEW offer no editor.
 *
 * Variants, chosen when the library is compiled:
 *   FIXTURE_NULL_FACTORY     GetPluginFactory answers no factory
 *   FIXTURE_NO_FACTORY       no GetPluginFactory export at all
 *   FIXTURE_NO_FACTORY2      the factory answers only the first factory interface
 *   FIXTURE_ENTRY_FAILS      ModuleEntry answers false
 *   FIXTURE_FAILING          the factory offers classes that each fail at one step of their start
 *   FIXTURE_BUSES            the factory offers the bus classes: a mono-input effect, a side-chain
 *                            effect and a multi-output instrument
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fixture.h"

#define EXPORT __attribute__((visibility("default")))

const unsigned char unknown_iid[16] = ID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
const unsigned char factory_iid[16] = ID(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
const unsigned char factory2_iid[16] = ID(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
const unsigned char component_iid[16] = ID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
const unsigned char processor_iid[16] = ID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
const unsigned char controller_iid[16] = ID(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
const unsigned char connection_iid[16] = ID(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
const unsigned char view_iid[16] = ID(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
const unsigned char stream_iid[16] = ID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
const unsigned char factory3_iid[16] = ID(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
const unsigned char frame_iid[16] = ID(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
const unsigned char run_loop_iid[16] = ID(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
const unsigned char event_handler_iid[16] = ID(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
const unsigned char timer_handler_iid[16] = ID(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

/* ---- the record of calls ---- */

void note_call(const char* format, ...) {
  const char* path = getenv("ORVALUNE_FIXTURE_LOG");
  if (!path || !*path) return;
  char line[256];
  va_list values;
  va_start(values, format);
  int length = vsnprintf(line, sizeof line - 1, format, values);
  va_end(values);
  if (length < 0) return;
  if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
  const char* threads = getenv("ORVALUNE_FIXTURE_LOG_THREADS");
  if (threads && *threads) {
    int added = snprintf(line + length, sizeof line - 1 - (size_t)length, " @%d:%d", (int)getpid(), (int)gettid());
    if (added > 0) length += added;
    if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
  }
  line[length] = '\n';
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  (void)!write(fd, line, (size_t)length + 1);
  close(fd);
}

/* ---- the classes ---- */

struct class_description {
  unsigned char cid[16];
  const char* category;
  const char* name;
  const char* sub_categories;
  int kind;
};

static const struct class_description classes[] = {
#if defined(FIXTURE_BUSES)
    /* Class IDs B05E...0{kind}. */
    {{0xB0, 0x5E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_MONO_IN}, "Audio Module Class", "Mono In Effect", "Fx", KIND_MONO_IN},
    {{0xB0, 0x5E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_SIDECHAIN}, "Audio Module Class", "Sidechain Effect", "Fx", KIND_SIDECHAIN},
    {{0xB0, 0x5E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_MULTI_OUT}, "Audio Module Class", "Multi Out Synth", "Instrument|Synth", KIND_MULTI_OUT},
#elif !defined(FIXTURE_FAILING)
    {{0x01, 0xAB, 0x23, 0xCD, 0x45, 0xEF, 0x67, 0x89, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE},
     "Audio Module Class", "Fixture Synth", "Instrument|Synth", KIND_SYNTH},
    {{0xC0, 0x47, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD},
     "Component Controller Class", "Fixture Gain Controller", "", KIND_GAIN_CONTROLLER},
    {{0xFE, 0xED, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D},
     "Audio Module Class", "Fixture Gain", "Fx", KIND_GAIN},
#else
    /* Classes that fail at one step of their start each; the class ID's last byte is the kind. */
    {{0xFA, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_FAIL_CREATE}, "Audio Module Class", "Uncreatable", "Fx", KIND_FAIL_CREATE},
    {{0xFA, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_NULL_CREATE}, "Audio Module Class", "Hollow", "Fx", KIND_NULL_CREATE},
    {{0xFA, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_FAIL_INIT}, "Audio Module Class", "Unstartable", "Fx", KIND_FAIL_INIT},
    {{0xFA, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_NO_PROCESSOR}, "Audio Module Class", "Silent", "Fx", KIND_NO_PROCESSOR},
    {{0xFA, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_FAIL_SETUP}, "Audio Module Class", "Unsetup", "Fx", KIND_FAIL_SETUP},
    {{0xFA, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KIND_FAIL_ACTIVE}, "Audio Module Class", "Switchless", "Fx", KIND_FAIL_ACTIVE},
#endif
};
enum { class_count = sizeof classes / sizeof classes[0] };

const unsigned char* fixture_class_id(int kind) {
  for (int index = 0; index < class_count; ++index)
    if (classes[index].kind == kind) return classes[index].cid;
  return 0;
}

static const char vendor[] = "Orvalune Fixtures";

/* The first class record: ID, cardinality, category[32], name[64]. */
struct class_info {
  unsigned char cid[16];
  int32_t cardinality;
  char category[32];
  char name[64];
};

/* The second: the first's fields, then flags, subCategories[128], vendor, version, sdkVersion. */
struct class_info2 {
  unsigned char cid[16];
  int32_t cardinality;
  char category[32];
  char name[64];
  uint32_t class_flags;
  char sub_categories[128];
  char vendor[64];
  char version[64];
  char sdk_version[64];
};

struct factory_info {
  char vendor[64];
  char url[256];
  char email[128];
  int32_t flags;
};

/* Copies at most size - 1 characters and a zero: the arrays are zero-terminated texts. */
static void put_text(char* into, size_t size, const char* text) {
  size_t length = strlen(text);
  if (length > size - 1) length = size - 1;
  memcpy(into, text, length);
  into[length] = 0;
}

/* ---- the factory ---- */

struct factory;
struct factory_table {
  result_t (*query_interface)(struct factory*, const unsigned char* iid, void** obj);
  uint32_t (*add_ref)(struct factory*);
  uint32_t (*release)(struct factory*);
  result_t (*get_factory_info)(struct factory*, struct factory_info*);
  int32_t (*count_classes)(struct factory*);
  result_t (*get_class_info)(struct factory*, int32_t index, struct class_info*);
  result_t (*create_instance)(struct factory*, const char* cid, const char* iid, void** obj);
  result_t (*get_class_info2)(struct factory*, int32_t index, struct class_info2*);
  result_t (*get_class_info_unicode)(struct factory*, int32_t index, void* info);
  result_t (*set_host_context)(struct factory*, struct unknown* context);
};

struct factory {
  const struct factory_table* table;
  uint32_t references;
};

static result_t factory_query_interface(struct factory* self, const unsigned char* iid, void** obj) {
  if (!obj) return INVALID;
  int known = memcmp(iid, unknown_iid, 16) == 0 || memcmp(iid, factory_iid, 16) == 0;
#ifndef FIXTURE_NO_FACTORY2
  known = known || memcmp(iid, factory2_iid, 16) == 0 || memcmp(iid, factory3_iid, 16) == 0;
#endif
  if (!known) {
    *obj = 0;
    return NO_INTERFACE;
  }
  __atomic_add_fetch(&self->references, 1, __ATOMIC_RELAXED);
  *obj = self;
  return OK;
}

/* The factory is one static object: the count is kept for the protocol's sake, never freed. */
static uint32_t factory_add_ref(struct factory* self) { return __atomic_add_fetch(&self->references, 1, __ATOMIC_RELAXED); }
static uint32_t factory_release(struct factory* self) { return __atomic_sub_fetch(&self->references, 1, __ATOMIC_RELAXED); }

static result_t factory_get_factory_info(struct factory* self, struct factory_info* info) {
  (void)self;
  if (!info) return INVALID;
  memset(info, 0, sizeof *info);
  put_text(info->vendor, sizeof info->vendor, vendor);
  return OK;
}

static int32_t factory_count_classes(struct factory* self) {
  (void)self;
  return class_count;
}

/* Both records open with the same four fields. */
static void fill_head(int32_t index, unsigned char* cid, int32_t* cardinality, char* category, char* name) {
  memcpy(cid, classes[index].cid, 16);
  *cardinality = 0x7FFFFFFF;
  put_text(category, 32, classes[index].category);
  put_text(name, 64, classes[index].name);
}

static result_t factory_get_class_info(struct factory* self, int32_t index, struct class_info* info) {
  (void)self;
  if (index < 0 || index >= class_count || !info) return INVALID;
  fill_head(index, info->cid, &info->cardinality, info->category, info->name);
  return OK;
}

static result_t factory_get_class_info2(struct factory* self, int32_t index, struct class_info2* info) {
  (void)self;
  if (index < 0 || index >= class_count || !info) return INVALID;
  fill_head(index, info->cid, &info->cardinality, info->category, info->name);
  put_text(info->sub_categories, sizeof info->sub_categories, classes[index].sub_categories);
  put_text(info->vendor, sizeof info->vendor, vendor);
  put_text(info->version, sizeof info->version, "1.0.0");
  put_text(info->sdk_version, sizeof info->sdk_version, "VST 3.7");
  return OK;
}

static result_t factory_get_class_info_unicode(struct factory* self, int32_t index, void* info) {
  (void)self, (void)index, (void)info;
  return NOT_IMPLEMENTED;
}

/* The host's context for the whole library: it should offer the run loop, as editors on Linux need. */
static result_t factory_set_host_context(struct factory* self, struct unknown* context) {
  (void)self;
  void* loop = 0;
  if (context && context->table->query_interface(context, run_loop_iid, &loop) == OK && loop) {
    note_call("setHostContext with a run loop");
    ((struct unknown*)loop)->table->release(loop);
  } else {
    note_call(context ? "setHostContext" : "setHostContext none");
  }
  return OK;
}

static result_t factory_create_instance(struct factory* self, const char* cid, const char* iid, void** obj) {
  (void)self;
  if (!obj || !cid || !iid) return INVALID;
  *obj = 0;
  for (int32_t index = 0; index < class_count; ++index)
    if (memcmp(cid, classes[index].cid, 16) == 0) return fixture_create(classes[index].kind, (const unsigned char*)iid, obj);
  return NO_INTERFACE;
}

static const struct factory_table the_factory_table = {
    factory_query_interface,  factory_add_ref,          factory_release,         factory_get_factory_info,
    factory_count_classes,    factory_get_class_info,   factory_create_instance, factory_get_class_info2,
    factory_get_class_info_unicode, factory_set_host_context,
};

static struct factory the_factory __attribute__((unused)) = {&the_factory_table, 0};

/* ---- the exports ---- */

EXPORT _Bool ModuleEntry(void* library) {
  note_call(library ? "ModuleEntry" : "ModuleEntry without a handle");
#ifdef FIXTURE_ENTRY_FAILS
  return 0;
#else
  return 1;
#endif
}

EXPORT _Bool ModuleExit(void) {
  note_call("ModuleExit");
  return 1;
}

#ifndef FIXTURE_NO_FACTORY
EXPORT struct factory* GetPluginFactory(void) {
  note_call("GetPluginFactory");
#ifdef FIXTURE_NULL_FACTORY
  return 0;
#else
  factory_add_ref(&the_factory);
  return &the_factory;
#endif
}
#endif
