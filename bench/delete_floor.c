/* The floor of the safe deletion of files from a directory on one thread:
 * each file named in LIST is moved under one name into a folder of its own
 * inside DIR, then unlinked there, with nothing checked and nothing else
 * done. These are the two system calls a deletion that never removes a file
 * another program replaced cannot do without; the move out of the directory
 * holds the directory's lock (and the filesystem's lock of moves between
 * directories), so a second thread would wait on the first. Prints the
 * number of files deleted; fails at the first call that fails.
 *
 * usage: delete_floor DIR LIST   (LIST: one file name per line)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: delete_floor DIR LIST\n");
    return 2;
  }
  FILE* list = fopen(argv[2], "r");
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!list || dir < 0) {
    perror(list ? argv[1] : argv[2]);
    return 1;
  }
  char folderName[64];
  snprintf(folderName, sizeof folderName, ".floor-%ld", (long)getpid());
  if (mkdirat(dir, folderName, 0700) != 0) {
    perror(folderName);
    return 1;
  }
  int folder = openat(dir, folderName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    perror(folderName);
    return 1;
  }
  unsigned long deleted = 0;
  char name[4096];
  int failed = 0;
  while (!failed && fgets(name, sizeof name, list)) {
    name[strcspn(name, "\n")] = '\0';
    if (name[0] == '\0') continue;
    if (renameat2(dir, name, folder, "0", RENAME_NOREPLACE) != 0 || unlinkat(folder, "0", 0) != 0) {
      perror(name);
      failed = 1;
    } else {
      ++deleted;
    }
  }
  fclose(list);
  close(folder);
  unlinkat(dir, folderName, AT_REMOVEDIR);
  close(dir);
  printf("%lu files deleted\n", deleted);
  return failed;
}
