/* The bar the tool is timed against: the same design in as few lines as a
   program can have. It reads the file whole into one heap buffer aligned to
   2 MiB and advised for transparent huge pages, XORs it with the key byte
   given as a number and writes it back in place, checking only what it must
   to stop. Built with cc -O3 -static by bench/whole_process. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* A function of its own: written inline in main, the loop is left scalar by
   gcc 12 even at -O3, and the bar would be slower than it need be. */
__attribute__((noinline)) static void xor_all(unsigned char* b, size_t n,
                                              unsigned char k) {
  for (size_t i = 0; i < n; ++i) b[i] ^= k;
}

int main(int argc, char** argv) {
  struct stat st;
  int fd = argc < 3 ? -1 : open(argv[1], O_RDWR);
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  size_t n = (size_t)st.st_size, huge = (size_t)2 << 20;
  size_t whole = (n + huge) & ~(huge - 1); /* whole huge pages, at least one */
  unsigned char* b = aligned_alloc(huge, whole);
  if (!b) return 1;
  madvise(b, whole, MADV_HUGEPAGE);
  for (size_t done = 0; done < n;) {
    ssize_t got = pread(fd, b + done, n - done, (off_t)done);
    if (got <= 0) return 1;
    done += (size_t)got;
  }
  xor_all(b, n, (unsigned char)atoi(argv[2]));
  for (size_t done = 0; done < n;) {
    ssize_t put = pwrite(fd, b + done, n - done, (off_t)done);
    if (put <= 0) return 1;
    done += (size_t)put;
  }
  return close(fd) != 0;
}
