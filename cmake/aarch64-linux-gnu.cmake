# Cross-builds for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu and
# runs the tests under qemu-aarch64 (package qemu-user).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DORV_DEC_TRIPLET aarch64-linux-gnu)
set(DORV_DEC_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
