/* A stand-in for the ONNX Runtime library with a chosen version text, for the loader's checks.
 * Built once per version (FAKE_VERSION), and once without its entry point (FAKE_NO_ENTRY). Its API
 * table holds nothing: the loader only reads the version and asks for the table. */
#include <stddef.h>
#include <stdint.h>

#ifndef FAKE_NO_ENTRY
typedef struct {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)(void);
} FakeApiBase;

static void* table[128];

static const void* get_api(uint32_t version) { return version <= 30 ? (const void*)table : NULL; }
static const char* get_version_string(void) { return FAKE_VERSION; }

static const FakeApiBase base = {get_api, get_version_string};

const FakeApiBase* OrtGetApiBase(void) { return &base; }
#else
int fake_runtime_without_entry(void) { return 0; }
#endif
