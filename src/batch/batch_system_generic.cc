// What a batch needs of a POSIX system other than Linux, where this code
// knows no file system to be the kernel's, and finds the program's folder
// only where the system offers Linux's /proc.
#include <system_error>

#include "batch_system.h"
#include "kernel_file_systems.h"

bool descriptor_on_kernel_file_system(int /*fd*/) { return false; }

bool name_on_kernel_file_system(const char* /*path*/) { return false; }

std::filesystem::path program_folder() {
  std::error_code error;
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", error);
  return error || !self.is_absolute() ? std::filesystem::path()
                                      : self.parent_path();
}

bool start_move_watch(MoveWatch* /*watch*/) { return false; }

int watch_folder(const MoveWatch& /*watch*/, const FileHandle& /*folder*/,
                 const FileId& /*id*/) {
  return -1;
}

void stop_watching(const MoveWatch& /*watch*/, int /*number*/) {}

bool read_moves(const MoveWatch& /*watch*/, std::vector<int>* moved) {
  moved->clear();
  return false;
}
