# The Windows release, made by every build of the Windows tool (so by the
# windows workflow too): dorv_dec-<version>-win64.zip in the build tree,
# holding
#   dorv_dec.exe     the stripped, self-contained program
#   README.txt       packaging/windows/README.txt, CR LF
#   LICENSE.txt      LICENSE, CR LF
#   CHANGELOG.txt    CHANGELOG.md, CR LF
# Its bytes depend on the commit alone (see windows/make_zip.cmake);
# tests/windows_check.sh checks it and scripts/check_reproducible builds it
# twice and compares.
if(NOT WIN32)
  return()
endif()

set(DORV_DEC_WINDOWS_ZIP
    ${PROJECT_BINARY_DIR}/dorv_dec-${PROJECT_VERSION}-win64.zip)
set(windows_zip_script ${CMAKE_CURRENT_LIST_DIR}/windows/make_zip.cmake)
add_custom_command(
  OUTPUT ${DORV_DEC_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:dorv_dec>
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DPROJECT_VERSION=${PROJECT_VERSION}
          -DSTAGING=${PROJECT_BINARY_DIR}/windows_zip
          -DZIP=${DORV_DEC_WINDOWS_ZIP}
          -P ${windows_zip_script}
  DEPENDS dorv_dec ${windows_zip_script}
          ${CMAKE_CURRENT_LIST_DIR}/windows/README.txt
          ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${DORV_DEC_WINDOWS_ZIP})
