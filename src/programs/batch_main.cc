// The entry point of dorv_dec_batch. Windows builds start at wmain so that
// the names arrive as wide strings, unchanged.
#include "batch_program.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run_batch_program(argc, argv); }
#else
int main(int argc, char** argv) { return run_batch_program(argc, argv); }
#endif
