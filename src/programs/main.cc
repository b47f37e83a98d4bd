// The entry point: hands the argument vector to the driver. Windows builds
// start at wmain so that file names arrive as wide strings, unchanged.
#include "driver.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run_dorv_dec(argc, argv); }
#else
int main(int argc, char** argv) { return run_dorv_dec(argc, argv); }
#endif
