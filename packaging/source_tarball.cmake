cmake_policy(VERSION 3.25)
# Writes the source tarball, dorv_dec-VERSION.tar.gz: every file of the
# source tree under one directory, sorted by name, owned by root, dated
# SOURCE_DATE_EPOCH (by default the last commit's time) and compressed
# without a name or time, so that its bytes depend only on the files.
#   cmake -DSOURCE_DIR=... -DPREFIX=dorv_dec-VERSION -DOUTPUT=....tar.gz
#         -P source_tarball.cmake
# In a git checkout the files are those git tracks; in a tree unpacked from
# the tarball, every file but build trees and a distribution's debian/.
foreach(var SOURCE_DIR PREFIX OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "source_tarball.cmake needs -D${var}=...")
  endif()
endforeach()

find_program(GIT git)
set(in_git FALSE)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  set(in_git TRUE)
endif()

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch AND in_git)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT epoch)
  message(FATAL_ERROR "Not a git checkout: set SOURCE_DATE_EPOCH to the "
                      "time the tarball's files are to carry")
endif()

if(in_git)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" ls-files
                  OUTPUT_VARIABLE files COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" files "${files}")
else()
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
  list(FILTER files EXCLUDE REGEX "^(build|obj-[^/]*|redhat-linux-build|debian|\\.pc)/")
endif()
list(FILTER files EXCLUDE REGEX "^$")
list(SORT files)
get_filename_component(list_file "${OUTPUT}.files" ABSOLUTE)
list(JOIN files "\n" lines)
file(WRITE "${list_file}" "${lines}\n")

# Modes as git keeps them: the owner's read, write and execute bits, and
# the same without write for everyone else, whatever the umask of the
# checkout.
execute_process(
  COMMAND tar --create --file=- --format=gnu --sort=name --no-recursion
          --mtime=@${epoch} --owner=0 --group=0 --numeric-owner
          --mode=u+rw,go=u,go-w --transform=s,^,${PREFIX}/,S
          -C "${SOURCE_DIR}" --files-from=${list_file}
  COMMAND gzip -9n
  OUTPUT_FILE "${OUTPUT}"
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${list_file}")
message(STATUS "Wrote ${OUTPUT}")
