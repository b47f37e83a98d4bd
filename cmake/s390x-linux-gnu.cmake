# Cross-builds for big-endian 64-bit IBM Z Linux with Debian's
# g++-s390x-linux-gnu and runs the tests under qemu-s390x (package
# qemu-user). The one big-endian target: byte-order assumptions fail here.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DORV_DEC_TRIPLET s390x-linux-gnu)
set(DORV_DEC_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
