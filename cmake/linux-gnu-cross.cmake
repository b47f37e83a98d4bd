# Shared by the Linux cross toolchain files: each sets DORV_DEC_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR and includes this. The compilers are Debian's
# g++-TRIPLET packages, whose C library lives in /usr/TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${DORV_DEC_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DORV_DEC_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${DORV_DEC_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(DORV_DEC_QEMU)
  # The kernel cannot start a foreign binary without a binfmt handler, so
  # every target program, the tests included, runs under qemu's user-mode
  # emulator. -L gives it the target's dynamic loader and libraries, which
  # the dynamically linked test programs need.
  find_program(DORV_DEC_QEMU_PROGRAM ${DORV_DEC_QEMU} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${DORV_DEC_QEMU_PROGRAM} -L /usr/${DORV_DEC_TRIPLET})
endif()
