/* The floor of a directory scan on one thread: list each directory given,
 * then open, read and close every regular file in it, with nothing done to
 * the bytes. A read shorter than the buffer ends a file, as it does for any
 * regular file that is not growing, so a message costs three system calls.
 * Prints the number of files and bytes read, so that the caller can see the
 * floor covered the same files as the program it is compared with.
 *
 * usage: read_floor DIR...
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

enum { kBufferSize = 1 << 16 };

int main(int argc, char** argv) {
  static char buffer[kBufferSize];
  unsigned long files = 0, bytes = 0;
  for (int i = 1; i < argc; ++i) {
    DIR* dir = opendir(argv[i]);
    if (!dir) {
      perror(argv[i]);
      return 1;
    }
    int dirFd = dirfd(dir);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      int fd = openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        bytes += (unsigned long)got;
        if (got < (ssize_t)sizeof buffer) break;
      }
      close(fd);
      ++files;
    }
    closedir(dir);
  }
  printf("%lu files, %lu bytes\n", files, bytes);
  return 0;
}
