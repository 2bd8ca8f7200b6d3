#ifndef MURVEK_RUNTIME_ELF_SECTION_H
#define MURVEK_RUNTIME_ELF_SECTION_H

#include <stddef.h>

// The text in the ELF section `name` of the file `fd` (NUL-padded, as the image build writes
// it), copied into `out` up to its first NUL. 0, or -1 when the file has no such section.
int elf_section_text(int fd, const char* name, char* out, size_t cap);

#endif
