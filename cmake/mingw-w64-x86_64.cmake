# Cross-builds the Windows x86-64 tool with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix) and runs the tests under Wine (packages wine64
# and wine64-preloader).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program, tests included, carries its C and C++ runtime, so each .exe
# is one file that runs without the toolchain's DLLs.
# The linker writes the time of the link into every program's header unless
# told not to; without it two builds of one commit differ.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

find_program(DORV_DEC_WINE NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DORV_DEC_WINE})
# Every Windows process has data at fixed addresses (the shared user data
# page at 0x7ffe0000 among them). Wine's preloader reserves them before
# anything else is mapped; without it, Linux's address-space randomisation
# now and then puts something there first, and that program dies while it
# starts ("failed to map the shared user data: c0000018"), which a test sees
# as CreateProcessW failing with error 1359. Debian's wine64 only suggests
# the preloader, so it is easily missing.
get_filename_component(dorv_dec_wine_dir ${DORV_DEC_WINE} REALPATH)
get_filename_component(dorv_dec_wine_dir ${dorv_dec_wine_dir} DIRECTORY)
find_program(DORV_DEC_WINE_PRELOADER NAMES wine64-preloader
             PATHS ${dorv_dec_wine_dir} /usr/lib/wine NO_DEFAULT_PATH)
if(NOT DORV_DEC_WINE_PRELOADER)
  message(FATAL_ERROR "Wine's preloader is not installed (Debian package "
    "wine64-preloader): without it about one program start in ten thousand "
    "fails under Wine, and the Windows tests with it.")
endif()
