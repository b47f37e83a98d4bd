/* The bar dorv_dec_batch is timed against: many files decoded in one
   process in as few lines as a program can have. It lists the regular files
   of the trees named (links not followed), then THREADS threads take them
   one at a time, and each file is opened, locked, read whole into a buffer
   of its size, XORed with the key byte, written back in place, flushed to
   the device and closed; nothing else is checked than what it must to stop.
   Built with cc -O3 -static -pthread by bench/batch_files.
     batch_min THREADS KEY TREE... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static char** files;
static size_t count, room;
static atomic_size_t next_file;
static atomic_int failed;
static unsigned char key;

static int add(const char* path, const struct stat* st, int kind,
               struct FTW* at) {
  (void)st;
  (void)at;
  if (kind != FTW_F) return 0;
  if (count == room) {
    room = room ? 2 * room : 1024;
    files = realloc(files, room * sizeof *files);
    if (!files) return 1;
  }
  files[count++] = strdup(path);
  return 0;
}

/* A function of its own, so that gcc vectorises the loop (see
   baseline_min.c). */
__attribute__((noinline)) static void xor_all(unsigned char* b, size_t n,
                                              unsigned char k) {
  for (size_t i = 0; i < n; ++i) b[i] ^= k;
}

static void decode(const char* path) {
  struct stat st;
  int fd = open(path, O_RDWR);
  if (fd < 0 || flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0) {
    failed = 1;
    if (fd >= 0) close(fd);
    return;
  }
  size_t n = (size_t)st.st_size;
  unsigned char* b = malloc(n ? n : 1);
  size_t done = 0;
  while (b && done < n) {
    ssize_t got = pread(fd, b + done, n - done, (off_t)done);
    if (got <= 0) break;
    done += (size_t)got;
  }
  if (!b || done < n) {
    failed = 1;
  } else {
    xor_all(b, n, key);
    for (done = 0; done < n;) {
      ssize_t put = pwrite(fd, b + done, n - done, (off_t)done);
      if (put <= 0) break;
      done += (size_t)put;
    }
    if (done < n || fdatasync(fd) != 0) failed = 1;
  }
  free(b);
  if (close(fd) != 0) failed = 1;
}

static void* work(void* unused) {
  (void)unused;
  for (size_t i; (i = atomic_fetch_add(&next_file, 1)) < count;)
    decode(files[i]);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int threads = atoi(argv[1]);
  key = (unsigned char)atoi(argv[2]);
  for (int i = 3; i < argc; ++i)
    if (nftw(argv[i], add, 64, FTW_PHYS) != 0) return 1;
  if (threads < 1) threads = 1;
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  if (!ids) return 1;
  for (int i = 0; i < threads; ++i)
    if (pthread_create(&ids[i], NULL, work, NULL) != 0) return 1;
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  return failed;
}
