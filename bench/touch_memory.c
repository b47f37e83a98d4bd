/* Touches N bytes of fresh memory, a byte in every page, and exits. Run by
   the sweep before every timed run, so that each program starts with memory
   the machine holds already: a virtual machine that reports free memory to
   its host gives it up within seconds, and taking it back costs about a
   second per GiB, far more than any program here spends on its own work.
   Built with cc -O2 by bench/whole_process. */
#include <stdlib.h>
#include <sys/mman.h>

int main(int argc, char** argv) {
  size_t n = argc < 2 ? 0 : strtoull(argv[1], NULL, 10);
  unsigned char* b = n == 0 ? NULL
                            : mmap(NULL, n, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (b == NULL || b == MAP_FAILED) return 1;
  madvise(b, n, MADV_HUGEPAGE); /* fewer faults; only advice */
  for (size_t i = 0; i < n; i += 4096) b[i] = 1;
  return 0;
}
