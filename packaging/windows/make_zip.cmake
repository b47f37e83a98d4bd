# Makes the Windows zip: cmake -DPROGRAM=<dorv_dec.exe> -DSOURCE_DIR=<tree>
#   -DPROJECT_VERSION=<x.y.z> -DSTAGING=<scratch folder> -DZIP=<zip> -P ...
# Two builds of one commit give the same bytes: the members come in a fixed
# order, with fixed modes, and every time in the zip is SOURCE_DATE_EPOCH,
# when that is not set the time of the last commit. The zip keeps times as
# local times, so they are written in UTC wherever the build runs.
foreach(name PROGRAM SOURCE_DIR PROJECT_VERSION STAGING ZIP)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "make_zip.cmake needs -D${name}=...")
  endif()
endforeach()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch)
    message(WARNING "Not a git checkout and SOURCE_DATE_EPOCH is not set: "
                    "the zip carries today's time stamps")
    string(TIMESTAMP epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
# string(TIMESTAMP) gives SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP mtime "%Y-%m-%d %H:%M:%S UTC" UTC)
set(ENV{TZ} UTC)

file(REMOVE_RECURSE "${STAGING}")
file(MAKE_DIRECTORY "${STAGING}")

# Text for Notepad and every other Windows reader: CR LF line ends, whatever
# the checkout's.
function(write_crlf from to)
  file(READ "${from}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(CONFIGURE "${text}" text @ONLY)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${STAGING}/${to}" "${text}")
endfunction()
write_crlf("${SOURCE_DIR}/packaging/windows/README.txt" README.txt)
write_crlf("${SOURCE_DIR}/LICENSE" LICENSE.txt)
write_crlf("${SOURCE_DIR}/CHANGELOG.md" CHANGELOG.txt)
file(COPY_FILE "${PROGRAM}" "${STAGING}/dorv_dec.exe")

set(members dorv_dec.exe README.txt LICENSE.txt CHANGELOG.txt)
file(CHMOD "${STAGING}/dorv_dec.exe" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(member README.txt LICENSE.txt CHANGELOG.txt)
  file(CHMOD "${STAGING}/${member}" PERMISSIONS OWNER_READ OWNER_WRITE
       GROUP_READ WORLD_READ)
endforeach()
file(REMOVE "${ZIP}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}" --format=zip
          "--mtime=${mtime}" -- ${members}
  WORKING_DIRECTORY "${STAGING}"
  COMMAND_ERROR_IS_FATAL ANY)
