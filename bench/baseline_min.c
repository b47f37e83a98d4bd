/* The small-file baseline: the least a program can do for the same job.
   It reads the file whole, XORs it and writes it back in place, with no
   checks beyond the bare minimum. Built by bench/whole_process. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  FILE* f = fopen(argv[1], "r+b");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* b = malloc(n > 0 ? (size_t)n : 1);
  if (!b || fread(b, 1, (size_t)n, f) != (size_t)n) return 1;
  unsigned char k = (unsigned char)atoi(argv[2]);
  for (long i = 0; i < n; ++i) b[i] ^= k;
  fseek(f, 0, SEEK_SET);
  fwrite(b, 1, (size_t)n, f);
  return fclose(f) != 0;
}
