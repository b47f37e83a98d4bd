# dorv_dec_require_program(VAR NAMES name... PACKAGE debian-package FOR what)
# Finds a program that a preset's checks run, or stops at configure time
# with a message that names what is missing, where Debian has it, and how
# to build the tool without it.
function(dorv_dec_require_program var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PACKAGE;FOR" "NAMES")
  find_program(${var} NAMES ${arg_NAMES})
  if(NOT ${var})
    list(JOIN arg_NAMES " or " names)
    message(FATAL_ERROR
      "${arg_FOR} needs ${names}, which is not installed (Debian package: "
      "${arg_PACKAGE}). The tool alone needs only CMake, Ninja and g++: "
      "cmake --preset tool && cmake --build --preset tool")
  endif()
endfunction()

# The same for a CMake package: dorv_dec_require_package(NAME PACKAGE p FOR w)
macro(dorv_dec_require_package name)
  cmake_parse_arguments(dorv_dec_req "" "PACKAGE;FOR" "" ${ARGN})
  find_package(${name} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR
      "${dorv_dec_req_FOR} needs ${name}, which is not installed (Debian "
      "package: ${dorv_dec_req_PACKAGE}). The tool alone needs only CMake, "
      "Ninja and g++: cmake --preset tool && cmake --build --preset tool")
  endif()
endmacro()
