# Cross-builds for 32-bit x86 Linux with Debian's g++-i686-linux-gnu. An
# x86-64 kernel runs 32-bit programs itself, so no emulator is set.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DORV_DEC_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)

# The tool is linked statically; the dynamically linked test programs get
# the cross C library's loader and libraries, so that they run on a build
# machine that has no 32-bit libraries of its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=/usr/${DORV_DEC_TRIPLET}/lib/ld-linux.so.2 -Wl,-rpath,/usr/${DORV_DEC_TRIPLET}/lib")
