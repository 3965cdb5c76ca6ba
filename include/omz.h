/*
 * omz.h - random access to the members of a ZIP archive
 *
 * A reader opens an archive, with the OMZ files that hold seek points for
 * its deflated members, selects one member and reads any range of its
 * decoded bytes. A read resumes decoding at the nearest seek point before
 * it (or at the member's start when there is none); a read that continues
 * where the last one ended goes on decoding without resuming. Stored
 * members are read straight from the archive.
 *
 * The archive and the OMZ files are local files named by their paths, or
 * byte sources (omz_source): any storage read at a position through a
 * function, such as HTTP range requests or an object store. The library
 * reads a source in few, large pieces: it lists the members from the
 * archive's end and reads a member's local header only when the member is
 * selected, and never reads the whole archive to open a member.
 *
 * Every function that can fail returns an omz_result; omz_message() tells
 * what went wrong in words. There is no global state: use any number of
 * readers side by side, each from one thread at a time.
 */
#ifndef OMZ_H
#define OMZ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMZ_VERSION_STRING "0.3.0"

/* A reader: one archive, its OMZ files and the selected member. Opaque. */
typedef struct omz_reader omz_reader;

typedef enum omz_result {
  OMZ_OK = 0,
  OMZ_ERROR_ARCHIVE = 1,      /* the archive cannot be opened or read */
  OMZ_ERROR_NOT_ZIP = 2,      /* the archive is not a ZIP archive */
  OMZ_ERROR_NO_MEMBER = 3,    /* the archive has no member of that name */
  OMZ_ERROR_METHOD = 4,       /* the member is neither stored nor deflated */
  OMZ_ERROR_ENCRYPTED = 5,    /* the member is encrypted */
  OMZ_ERROR_OMZ_FILE = 6,     /* an OMZ file cannot be opened or read */
  OMZ_ERROR_NOT_OMZ = 7,      /* an OMZ file is not one */
  OMZ_ERROR_OMZ_MISMATCH = 8, /* an OMZ section cannot belong to the member */
  OMZ_ERROR_DATA = 9,         /* the member's data does not decode, from its start or a seek point */
  OMZ_ERROR_NO_MEMORY = 10,
  OMZ_ERROR_ARGUMENT = 11,    /* a null pointer, or no member selected */
} omz_result;

/* A member of the archive, as its headers describe it. */
typedef struct omz_member {
  const char *name;         /* the name's bytes as stored, NUL-terminated; valid while the reader is open */
  size_t name_length;       /* in bytes, without the NUL */
  uint64_t size;            /* decoded size */
  uint64_t compressed_size;
  uint32_t method;          /* 0 stored, 8 deflated; other methods cannot be read */
  uint32_t crc32;
  uint16_t dos_time;        /* last change, in MS-DOS form */
  uint16_t dos_date;
  uint8_t encrypted;        /* 1: cannot be read */
  uint8_t utf8_name;        /* 1: the name is UTF-8, else code page 437 */
} omz_member;

/* Opens `archive` and lists its members, with `omz_count` OMZ files (0 for none) whose seek points
 * the members may use. *reader is set even on failure (NULL only when memory runs out): close it. */
omz_result omz_open(omz_reader **reader, const char *archive, const char *const *omz_files, size_t omz_count);

/* Reads up to `length` bytes at `offset` of a source into `buffer` and returns how many it read, or
 * -1 on failure. It may return fewer than asked (it is called again for the rest); 0 only at the
 * source's end. A read that fails, or a source that ends before its size, fails the library call
 * that needed it, and no byte of it is handed out. */
typedef int64_t (*omz_read_at)(void *buffer, size_t length, uint64_t offset, void *user);

/* A file to read: a byte source, or, with read_at NULL, the local file whose path is `name`. */
typedef struct omz_source {
  omz_read_at read_at;
  void *user;       /* passed to read_at */
  uint64_t size;    /* the source's size in bytes */
  const char *name; /* for messages (copied); a URL, say */
} omz_source;

/* omz_open for sources: the archive and `omz_count` OMZ files. A source is only read, from any thread
 * that uses the reader but never by two calls at once; read_at and user must stay valid until
 * omz_close. */
omz_result omz_open_source(omz_reader **reader, const omz_source *archive, const omz_source *omz_files,
                           size_t omz_count);

/* Selects the member to read: the first one whose name is these bytes. Its seek points are gathered
 * from the OMZ files' sections of that name, which must fit it. */
omz_result omz_select(omz_reader *reader, const char *name, size_t name_length);

/* Reads up to `length` bytes of the selected member at `offset` into `buf`, like pread: *got is short
 * only at the member's end, 0 at or past it. On failure *got is 0. */
omz_result omz_read(omz_reader *reader, void *buf, size_t length, uint64_t offset, size_t *got);

/* The decoded size of the selected member (0 when none is selected). */
uint64_t omz_size(const omz_reader *reader);

/* The number of seek points the selected member can resume at. */
size_t omz_seek_point_count(const omz_reader *reader);

/* Notes on the selected member's OMZ files that did not stop it: a file damaged or cut short (a
 * write that never ended) gives the seek points of its complete sections, and a note that says
 * where its damage starts. omz_note gives NULL for an index past the last. */
size_t omz_note_count(const omz_reader *reader);
const char *omz_note(const omz_reader *reader, size_t index);

/* The archive's members, in the order of its central directory (of the local headers in an archive
 * without one, which is cut short); an index past the last gives OMZ_ERROR_ARGUMENT. */
size_t omz_member_count(const omz_reader *reader);
omz_result omz_member_info(const omz_reader *reader, size_t index, omz_member *info);

/* What the last failed call on `reader` met, in words ("out of memory" for NULL). */
const char *omz_message(const omz_reader *reader);

/* Closes the reader and its files. NULL is allowed. */
void omz_close(omz_reader *reader);

/* The library's version, OMZ_VERSION_STRING of the header it was built with. */
const char *omz_version(void);

#ifdef __cplusplus
}
#endif

#endif /* OMZ_H */
