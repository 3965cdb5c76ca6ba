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

#define OMZ_VERSION_STRING "0.4.0"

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
  OMZ_ERROR_ARGUMENT = 11,    /* a null pointer, no member selected, an option out of range */
  OMZ_ERROR_OMZ_DAMAGED = 12, /* omz_create: the OMZ file is damaged before its end; nothing is appended */
  OMZ_ERROR_OMZ_WRITE = 13,   /* omz_create: the OMZ file cannot be written */
  OMZ_ERROR_SCAN_FILE = 14,   /* omz_create: a temporary scan file cannot be made, written or read */
  OMZ_ERROR_FORMAT = 15,      /* omz_create: the OMZ file is of the other format than the one asked for */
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

/* Building OMZ files. Options of omz_create; zero them all for the defaults. */
typedef struct omz_create_options {
  const char *const *members; /* names to scan, in this order; NULL: every deflated member worth it */
  size_t member_count;
  uint64_t every;  /* keep seek points at least this many decoded bytes apart; 0: the format's
                      default (every point in a classic file, about one per MiB in OMZ 2); 1: all */
  int format;      /* 0: an existing file's own, for a new one classic unless a member reaches
                      4 GiB; 1: classic; 2: OMZ 2 */
  unsigned jobs;   /* threads: members scanned at once, a large one alone on all; 1 to 64; 0: one per core */
  /* Compressed bytes scanned so far out of `total`, from any thread, one call at a time. May be NULL. */
  void (*progress)(void *context, uint64_t done, uint64_t total);
  /* A line for people: a member left out, one that did not decode cleanly, a torn write removed.
   * From the calling thread. May be NULL. */
  void (*note)(void *context, const char *line);
  void *context;   /* passed to progress and note */
} omz_create_options;

/* What omz_create did. */
typedef struct omz_create_summary {
  size_t members;          /* scanned */
  size_t members_without;  /* without a seek point (one deflate block): no section */
  size_t members_damaged;  /* did not decode cleanly: a classic section keeps the points before the damage */
  uint64_t seek_points;    /* kept, over all members */
  uint64_t bytes_written;  /* of the sections appended */
  int format;              /* of the file: 1 classic, 2 OMZ 2 */
} omz_create_summary;

/* Scans members of `archive` and appends a section for each to `omz_file`, which is created when
 * missing and never truncated; a name that holds anything but a whole OMZ file is refused before any
 * scan. Sections are appended in the order of the members under the file's lock, whatever the jobs.
 * A member that does not decode cleanly is told through `note` and counted, the others written, and
 * the result is then OMZ_ERROR_DATA. `options` and `summary` may be NULL; on failure `message` (of
 * `message_size` bytes; may be NULL) gets the words, cut to fit. */
omz_result omz_create(const char *archive, const char *omz_file, const omz_create_options *options,
                      omz_create_summary *summary, char *message, size_t message_size);

/* The library's version, OMZ_VERSION_STRING of the header it was built with. */
const char *omz_version(void);

#ifdef __cplusplus
}
#endif

#endif /* OMZ_H */
