#include "elf_section.h"

#include <elf.h>
#include <string.h>
#include <unistd.h>

static int read_at(int fd, void* buf, size_t len, off_t off) {
  return pread(fd, buf, len, off) == (ssize_t)len ? 0 : -1;
}

// Read from the file, not from memory: the sections are written into the file after the build,
// and the compiler may take the empty initial values for constants.
int elf_section_text(int fd, const char* name, char* out, size_t cap) {
  if (cap == 0) return -1;
  out[0] = '\0';
  Elf64_Ehdr eh;
  if (read_at(fd, &eh, sizeof eh, 0) != 0 || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return -1;
  Elf64_Shdr names;
  if (read_at(fd, &names, sizeof names, (off_t)(eh.e_shoff + eh.e_shstrndx * sizeof names)) != 0)
    return -1;
  size_t want = strlen(name) + 1;
  char found[64];
  if (want > sizeof found) return -1;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (read_at(fd, &sh, sizeof sh, (off_t)(eh.e_shoff + i * sizeof sh)) != 0) return -1;
    if (sh.sh_name >= names.sh_size ||
        read_at(fd, found, want, (off_t)(names.sh_offset + sh.sh_name)) != 0 ||
        memcmp(found, name, want) != 0)
      continue;
    size_t n = sh.sh_size < cap - 1 ? sh.sh_size : cap - 1;
    if (read_at(fd, out, n, (off_t)sh.sh_offset) != 0) return -1;
    out[n] = '\0';
    return 0;
  }
  return -1;
}
