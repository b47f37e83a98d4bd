// The entry point of one drop target; DORV_DEC_DROP_MODE, set by the build,
// is its mode. Windows builds start at wmain so that the names dropped
// arrive as wide strings, as Explorer passes them.
#include "drop_target.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  return run_drop_target(argc, argv, DORV_DEC_DROP_MODE);
}
#else
int main(int argc, char** argv) {
  return run_drop_target(argc, argv, DORV_DEC_DROP_MODE);
}
#endif
