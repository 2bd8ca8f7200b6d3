#ifndef MURVEK_RUNTIME_MOUNT_H
#define MURVEK_RUNTIME_MOUNT_H

#include <stdint.h>

typedef struct image_mount image_mount;

// Mounts the image read-only through FUSE at a new folder under `parent`. NULL on failure.
image_mount* mount_image(const char* image, uint64_t offset, const char* parent);

const char* mount_dir(const image_mount* m);

// The kernel channel: readable when a request waits.
int mount_fd(const image_mount* m);

// Answers one waiting request; -1 once the file system is gone.
int mount_serve_one(image_mount* m);

// Unmounts (lazily, should something still use it) and removes the mount folder.
void mount_release(image_mount* m);

#endif
