// What the file layer shares between platforms; each platform's calls live
// in file_io_posix.cc and file_io_win32.cc.
#include "file_io.h"

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close_file(this);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

FileHandle::~FileHandle() { close_file(this); }
