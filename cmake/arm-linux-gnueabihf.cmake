# Cross-builds for 32-bit ARM Linux, hard-float ABI, with Debian's
# g++-arm-linux-gnueabihf and runs the tests under qemu-arm (package
# qemu-user).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DORV_DEC_TRIPLET arm-linux-gnueabihf)
set(DORV_DEC_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
