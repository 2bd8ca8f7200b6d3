/*
 * Decides whether a file is a complete launcher and whether it equals one already on disk.
 * check_launcher_file goes from the ELF identity to the header tables, and only when those lie
 * inside the file does elf_end read them to find the furthest byte in use. For an AppImage the
 * file system image must start at that byte and fit into the rest of the file.
 */
#include "update/launcher_file.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/fd_io.hpp"
#include "common/player_text.hpp"

namespace murvek {

namespace {

// Where the ELF part ends: the furthest of its header tables, segments and sections. An AppImage
// runtime finds its image at this offset.
std::optional<std::uint64_t> elf_end(int fd, const Elf64_Ehdr& eh) {
  // Both factors are 16-bit fields; widening one to 64 bits first keeps their product exact.
  std::uint64_t end = eh.e_shoff + std::uint64_t(eh.e_shentsize) * eh.e_shnum;
  end = std::max(end, eh.e_phoff + std::uint64_t(eh.e_phentsize) * eh.e_phnum);
  if (eh.e_phentsize == sizeof(Elf64_Phdr)) {
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      if (!read_exact_at(fd, &ph, sizeof ph, eh.e_phoff + std::uint64_t(i) * sizeof ph))
        return std::nullopt;
      end = std::max(end, ph.p_offset + ph.p_filesz);
    }
  }
  if (eh.e_shentsize == sizeof(Elf64_Shdr)) {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr sh;
      if (!read_exact_at(fd, &sh, sizeof sh, eh.e_shoff + std::uint64_t(i) * sizeof sh))
        return std::nullopt;
      // A SHT_NOBITS section such as .bss has a size but no bytes in the file; counting it would
      // make a whole file look cut off.
      if (sh.sh_type != SHT_NOBITS) end = std::max(end, sh.sh_offset + sh.sh_size);
    }
  }
  return end;
}

std::string incomplete(std::uint64_t have, std::uint64_t need) {
  return reason_text(ReasonKind::file_incomplete_of, {std::to_string(have), std::to_string(need)});
}

}  // namespace

Status check_launcher_file(int fd, std::uint64_t size, bool appimage) {
  Elf64_Ehdr eh{};
  if (size < sizeof eh || !read_exact_at(fd, &eh, sizeof eh, 0) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return fail(ReasonKind::not_linux_program);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail(ReasonKind::not_64_bit);
  if (appimage && std::memcmp(eh.e_ident + 8, "AI\x02", 3) != 0)
    return fail(ReasonKind::not_appimage);

  // Headers that point past the end: the body was cut off.
  const bool tables_inside = eh.e_shoff <= size && eh.e_phoff <= size &&
                             std::uint64_t(eh.e_shentsize) * eh.e_shnum <= size - eh.e_shoff &&
                             std::uint64_t(eh.e_phentsize) * eh.e_phnum <= size - eh.e_phoff;
  // Each offset is compared with size before it is subtracted, so the difference cannot wrap. With
  // size 1000 and e_shoff 900, two entries of 64 bytes need 128 where only 100 are left.
  if (!tables_inside)
    return fail(
        incomplete(size, std::max(eh.e_shoff + std::uint64_t(eh.e_shentsize) * eh.e_shnum,
                                  eh.e_phoff + std::uint64_t(eh.e_phentsize) * eh.e_phnum)));
  auto end = elf_end(fd, eh);
  if (!end) return fail(ReasonKind::file_incomplete);
  if (*end > size) return fail(incomplete(size, *end));
  if (!appimage) return ok_status();

  // The squashfs superblock: magic "hsqs", bytes_used at offset 40.
  unsigned char super[96];
  if (size - *end < sizeof super || !read_exact_at(fd, super, sizeof super, *end) ||
      std::memcmp(super, "hsqs", 4) != 0)
    return fail(ReasonKind::no_file_system_image);
  std::uint64_t used = 0;
  // The field is little-endian, so the loop starts at the highest byte, 47, and ends at 40: bytes
  // 00 02 followed by zeros give 0x0200 = 512.
  for (int i = 7; i >= 0; --i) used = (used << 8) | super[40 + i];
  if (used > size - *end) return fail(incomplete(size, *end + used));
  return ok_status();
}

bool same_content(int fd, std::uint64_t size, const std::filesystem::path& path) {
  Fd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (other.get() < 0) return false;
  struct stat st {};
  // Sizes are compared first, so files of different length are never read. Two empty files count
  // as the same, since the loop then has nothing to do.
  bool same = ::fstat(other.get(), &st) == 0 && std::uint64_t(st.st_size) == size;
  std::vector<char> a(1 << 20), b(1 << 20);
  for (std::uint64_t off = 0; same && off < size;) {
    // Compares in blocks of 1 MiB with a shorter last one: 2.5 MiB takes reads of 1, 1 and 0.5
    // MiB. A failed read on either side counts as different.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(a.size(), size - off));
    same = read_exact_at(fd, a.data(), n, off) && read_exact_at(other.get(), b.data(), n, off) &&
           std::memcmp(a.data(), b.data(), n) == 0;
    off += n;
  }
  return same;
}

}  // namespace murvek
