/*
 * Lets libzip read an archive through a file descriptor that nothing here closes. open_zip puts
 * descriptor and size into a heap-allocated state, and pread_source answers libzip's commands from
 * it. Each state keeps its own read position, so two archives over one descriptor do not disturb
 * each other. A read error stays in the state until libzip asks for it; an error while opening
 * becomes the text of a zip_read failure.
 */
#include "unzip/zip_reader.hpp"

#include "common/player_text.hpp"

#include <algorithm>
#include <cerrno>

namespace murvek {

std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The message belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

namespace {

// No shared file offset and no stdio buffering.
struct PreadSource {
  int fd;
  zip_uint64_t size;
  zip_uint64_t offset = 0;
  zip_error_t error;
};

zip_int64_t pread_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<PreadSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      src->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // The inner min keeps the unsigned subtraction from wrapping when the position is past the
      // end: size 100 and offset 120 give 100 - 100 = 0 bytes, which libzip takes as end of file.
      zip_uint64_t n = std::min(len, src->size - std::min(src->offset, src->size));
      std::int64_t got = read_at(src->fd, data, static_cast<std::size_t>(n), src->offset);
      if (got < 0) {
        zip_error_set(&src->error, ZIP_ER_READ, errno);
        return -1;
      }
      src->offset += static_cast<zip_uint64_t>(got);
      return got;
    }
    // The descriptor stays open, so the caller must keep it valid for as long as the Zip is used.
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = src->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&src->error);
      delete src;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to =
          zip_source_seek_compute_offset(src->offset, src->size, data, len, &src->error);
      if (to < 0) return -1;
      src->offset = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(src->offset);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      // A zero-byte download is a failed download, not an empty archive.
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

Result<Zip> open_zip(int fd, zip_uint64_t size) {
  zip_error_t error;
  zip_error_init(&error);
  auto* state = new PreadSource{fd, size, 0, {}};
  zip_error_init(&state->error);
  // Until a source exists the state is ours to delete; from then on ZIP_SOURCE_FREE deletes it,
  // and a second delete here would free it twice.
  zip_source_t* src = zip_source_function_create(pread_source, state, &error);
  if (!src) {
    zip_error_fini(&state->error);
    delete state;
  } else if (zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error)) {
    zip_error_fini(&error);
    return Zip(za);
  } else {
    // A failed open leaves the source with us, and freeing it also deletes the state. After a
    // successful open the archive owns the source.
    zip_source_free(src);
  }
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return fail(FailureKind::zip_read, text);
}

}  // namespace murvek
