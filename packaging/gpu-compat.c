// Buffer functions the bundled web view calls that an older Mesa gbm or libdrm lacks. AppRun
// preloads this only on such hosts; each function still prefers the host's own version and
// otherwise does the same work through the older calls, so the host's driver stays in charge.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct gbm_device;
struct gbm_bo;

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

struct gbm_bo* gbm_bo_create_with_modifiers2(struct gbm_device* dev, uint32_t width,
                                             uint32_t height, uint32_t format,
                                             const uint64_t* modifiers, unsigned int count,
                                             uint32_t flags) {
  struct gbm_bo* (*own)(struct gbm_device*, uint32_t, uint32_t, uint32_t, const uint64_t*,
                        unsigned int, uint32_t) = next("gbm_bo_create_with_modifiers2");
  if (own) return own(dev, width, height, format, modifiers, count, flags);
  struct gbm_bo* (*older)(struct gbm_device*, uint32_t, uint32_t, uint32_t, const uint64_t*,
                          unsigned int) = next("gbm_bo_create_with_modifiers");
  return older ? older(dev, width, height, format, modifiers, count) : NULL;
}

// Before per-plane descriptors, every plane of a buffer lived in the one buffer's descriptor.
int gbm_bo_get_fd_for_plane(struct gbm_bo* bo, int plane) {
  int (*own)(struct gbm_bo*, int) = next("gbm_bo_get_fd_for_plane");
  if (own) return own(bo, plane);
  int (*whole)(struct gbm_bo*) = next("gbm_bo_get_fd");
  return whole ? whole(bo) : -1;
}

// Names are only shown, never parsed: a plain description when libdrm cannot give one.
static char* described(uint64_t modifier, const char* what) {
  char* s = malloc(48);
  if (s) snprintf(s, 48, "%s 0x%016llx", what, (unsigned long long)modifier);
  return s;
}

char* drmGetFormatModifierName(uint64_t modifier) {
  char* (*own)(uint64_t) = next("drmGetFormatModifierName");
  return own ? own(modifier) : described(modifier, "modifier");
}

char* drmGetFormatModifierVendor(uint64_t modifier) {
  char* (*own)(uint64_t) = next("drmGetFormatModifierVendor");
  return own ? own(modifier) : described(modifier >> 56, "vendor");
}
