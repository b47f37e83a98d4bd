// What the POSIX half of the batch's system layer (batch_system_posix.cc)
// asks of the half that knows its system: batch_system_linux.cc on Linux,
// batch_system_generic.cc on the others.
#ifndef DORV_DEC_KERNEL_FILE_SYSTEMS_H_
#define DORV_DEC_KERNEL_FILE_SYSTEMS_H_

// Returns whether the open descriptor |fd| lies on a file system that the
// kernel keeps no data on (see on_kernel_file_system() in batch_system.h).
// False when the system cannot say.
bool descriptor_on_kernel_file_system(int fd);

// The same for what |path| names, following links as stat() does, without
// opening it: opening a file of such a file system can itself act on the
// system. False when the system cannot say, or nothing is there.
bool name_on_kernel_file_system(const char* path);

#endif  // DORV_DEC_KERNEL_FILE_SYSTEMS_H_
