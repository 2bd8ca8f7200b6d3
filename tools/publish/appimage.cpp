/*
 * Reads what an AppImage says about itself from its ELF header and section table, and publishes
 * such a file into a release folder. inspect_appimage reports a file that is not ELF or has no
 * version as a fact, not a failure; publish_launcher turns those facts into refusals before it
 * touches the folder. The launcher goes in first, then its zsync data, then the version file.
 */
#include "publish/appimage.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/version_text.hpp"
#include "publish/release.hpp"
#include "publish/zsync.hpp"

namespace murvek::publish {

namespace {

namespace fs = std::filesystem;

// Bounds the buffer, since the section's size is taken from the file itself.
constexpr std::size_t kMaxVersionSection = 4096;

// The stamped section's text, or nothing when the file has no such section.
std::optional<std::string> version_section(int fd, const Elf64_Ehdr& eh) {
  // The table is read straight into Elf64_Shdr structs, so the entry size must match, and the
  // index of the name table must lie inside it.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!read_exact_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
    return std::nullopt;
  }
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  for (const Elf64_Shdr& sh : sections) {
    char name[32] = {};
    if (sh.sh_name >= names.sh_size) continue;
    // Stops at the end of the name table and leaves the last byte of the zeroed buffer as
    // terminator.
    std::size_t len = std::min<std::uint64_t>(sizeof name - 1, names.sh_size - sh.sh_name);
    if (!read_exact_at(fd, name, len, names.sh_offset + sh.sh_name)) continue;
    if (kVersionSection != name) continue;
    // A NOBITS section takes up no bytes in the file, so there would be no text at its offset.
    if (sh.sh_type == SHT_NOBITS || sh.sh_size > kMaxVersionSection) return std::nullopt;
    std::string text(sh.sh_size, '\0');
    if (!read_exact_at(fd, text.data(), text.size(), sh.sh_offset)) return std::nullopt;
    // Cuts the padding at the first NUL: "1.2.0" followed by three NULs becomes five characters.
    text.resize(std::strlen(text.c_str()));
    std::string version = trim_version(text);
    if (version.empty()) return std::nullopt;
    return version;
  }
  return std::nullopt;
}

}  // namespace

Result<AppImageFacts> inspect_appimage(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open " + file.string() + ": " + last_os_error_text());
  AppImageFacts facts;
  Elf64_Ehdr eh;
  // A file shorter than the header fails this read and comes back with elf false, not as an error.
  if (read_exact_at(fd.get(), &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64) {
    facts.elf = true;
    facts.type2 = eh.e_ident[8] == 'A' && eh.e_ident[9] == 'I' && eh.e_ident[10] == 2;
    facts.version = version_section(fd.get(), eh);
  }
  return facts;
}

Status publish_launcher(const fs::path& appimage, const fs::path& out) {
  Result<AppImageFacts> facts = inspect_appimage(appimage);
  if (!facts) return fail(facts.error());
  if (!facts.value().elf || !facts.value().type2) {
    return fail(appimage.string() + " is no AppImage (the type-2 mark \"AI\\2\" is missing)");
  }
  if (!facts.value().version) {
    return fail(appimage.string() +
                " carries no built-in launcher version; build it with packaging/build-appimage.sh");
  }
  const std::string& version = *facts.value().version;
  if (auto problem = version_argument_problem(version)) {
    return fail("the version built into " + appimage.string() + " " + *problem);
  }
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return fail("cannot create " + out.string() + ": " + ec.message());
  fs::path target = out / std::string(kLauncherFile);
  // Beside the target, so the rename stays within one file system and replaces an older launcher
  // in one step.
  fs::path temp = target;
  temp += ".partial";
  fs::copy_file(appimage, temp, fs::copy_options::overwrite_existing, ec);
  // Each step runs only if the one before left ec clear. The mode is set before the rename, so the
  // final name appears already executable.
  if (!ec) fs::permissions(temp, fs::perms(0755), ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    // Saved first, because the remove below reuses ec.
    std::string why = ec.message();
    fs::remove(temp, ec);
    return fail("cannot copy " + appimage.string() + " to " + target.string() + ": " + why);
  }
  if (Status zsync = write_zsync(target); !zsync) return zsync;
  // Last, so the served version never names a launcher that is not there yet.
  return write_file_atomically(out, kLauncherVersionFile, version + "\n");
}

}  // namespace murvek::publish
