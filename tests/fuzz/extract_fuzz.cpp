// libFuzzer harness: one input is one downloaded archive, unpacked into a fresh folder.

#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "unzip/extract.hpp"

namespace fs = std::filesystem;

namespace {

// What the inputs may unpack to in all: bombs are refused elsewhere, here they only cost time.
constexpr std::uint64_t kMaxUnpacked = 64u << 20;

const fs::path& work_folder() {
  static const fs::path folder = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path f = base / ("murvek-fuzz-extract-" + std::to_string(::getpid()));
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

bool small_enough(const std::uint8_t* data, std::size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!za) {
    if (src) zip_source_free(src);
    return true;  // refused before anything is unpacked
  }
  std::uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count && total <= kMaxUnpacked; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE)) {
      total += st.size;
    }
  }
  zip_discard(za);
  return total <= kMaxUnpacked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!small_enough(data, size)) return -1;  // not added to the corpus
  const fs::path target = work_folder() / "game";
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target);
  const fs::path archive = target / "_download_temp.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  murvek::Status s = murvek::extract_archive(archive, target);
  // Whatever the outcome, nothing may have been written beside the target.
  for (const auto& e : fs::directory_iterator(work_folder())) {
    if (e.path() != target) std::abort();
  }
  (void)s;
  return 0;
}
