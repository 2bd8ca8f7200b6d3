#ifndef MURVEK_RUNTIME_OPTIONS_H
#define MURVEK_RUNTIME_OPTIONS_H

#include <stdbool.h>
#include <stdint.h>

// The image file's own options (--appimage-*), given as the first argument. `self` is the
// image file, open as `fd`, with its squashfs at `offset`.
enum { OPTION_NOT_OURS = -1, OPTION_EXTRACT_AND_RUN = -2 };

// Answers the option and returns the exit status; OPTION_NOT_OURS when argv[1] is none of
// them (the arguments go to the launcher), OPTION_EXTRACT_AND_RUN for the caller to do.
int runtime_option(const char* self, int fd, uint64_t offset, int argc, char** argv);

#endif
