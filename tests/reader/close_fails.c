/* The C API when the system fails to close a file: every call still returns
 * a result, and the process goes on (nothing may stop it from inside the
 * library). Closing fails with EIO for every file while `failing` is set;
 * the descriptor is released all the same, as the system does. An OMZ file
 * whose close fails after an append may have lost the writes: the append is
 * taken back and said as a failed write. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "omz.h"

static int failing = 0;

int close(int fd) {
  long rc = syscall(SYS_close, fd);
  if (failing && rc == 0) {
    errno = EIO;
    return -1;
  }
  return (int)rc;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: close_fails ARCHIVE MEMBER NOT_AN_ARCHIVE\n");
    return 2;
  }
  failing = 1;
  omz_reader *r = NULL;
  /* A file that is no archive is opened, walked and closed again. */
  omz_result rc = omz_open(&r, argv[3], NULL, 0);
  if (rc != OMZ_ERROR_NOT_ZIP) {
    fprintf(stderr, "not a ZIP archive: result %d (%s)\n", (int)rc, omz_message(r));
    return 1;
  }
  omz_close(r);
  rc = omz_open(&r, argv[1], NULL, 0);
  if (rc == OMZ_OK) rc = omz_select(r, argv[2], strlen(argv[2]));
  char buf[100];
  size_t got = 0;
  if (rc == OMZ_OK) rc = omz_read(r, buf, sizeof buf, 0, &got);
  if (rc != OMZ_OK || got != sizeof buf) {
    fprintf(stderr, "the member: result %d (%s), %zu bytes\n", (int)rc, omz_message(r), got);
    return 1;
  }
  omz_close(r);

  char folder[] = "/tmp/close-fails-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  for (int format = 1; format <= 2; format++) {
    char path[64];
    snprintf(path, sizeof path, "%s/new%d.omz", folder, format);
    const char *members[] = {argv[2]};
    omz_create_options options = {0};
    options.members = members;
    options.member_count = 1;
    options.format = format;
    options.every = 1;
    options.jobs = 1;
    char message[512] = "";
    rc = omz_create(argv[1], path, &options, NULL, message, sizeof message);
    if (rc != OMZ_ERROR_OMZ_WRITE || access(path, F_OK) == 0) {
      fprintf(stderr, "format %d: result %d (%s), the file %s\n", format, (int)rc, message,
              access(path, F_OK) == 0 ? "left behind" : "gone");
      return 1;
    }
  }
  failing = 0;
  rmdir(folder);
  printf("ok\n");
  return 0;
}
