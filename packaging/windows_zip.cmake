# The Windows release, made by every build of the Windows tool (so by the
# windows workflow too): dorv_dec-<version>-win64.zip in the build tree,
# holding
#   dorv_dec.exe     the stripped, self-contained program
#   dorv_dec_batch.exe   many files in one command, as stripped and
#                    self-contained
#   decode mode 1.exe, decode mode 2.exe, decode mode 3.exe
#                    the drop targets, as stripped and self-contained
#   README.txt       packaging/windows/README.txt, CR LF
#   LICENSE.txt      LICENSE, CR LF
#   CHANGELOG.txt    CHANGELOG.md, CR LF
# Its bytes depend on the commit alone (see windows/make_zip.py);
# tests/windows/zip_check.sh checks it and scripts/check_reproducible builds it
# twice and compares.
if(NOT WIN32)
  return()
endif()

set(DORV_DEC_WINDOWS_ZIP
    ${PROJECT_BINARY_DIR}/dorv_dec-${PROJECT_VERSION}-win64.zip)
dorv_dec_require_program(DORV_DEC_PYTHON3 NAMES python3 PACKAGE python3
                         FOR "The Windows zip")
set(windows_zip_script ${CMAKE_CURRENT_LIST_DIR}/windows/make_zip.py)
add_custom_command(
  OUTPUT ${DORV_DEC_WINDOWS_ZIP}
  COMMAND ${DORV_DEC_PYTHON3} ${windows_zip_script}
          ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${DORV_DEC_WINDOWS_ZIP}
          $<TARGET_FILE:dorv_dec> $<TARGET_FILE:dorv_dec_batch>
          $<TARGET_FILE:decode_mode_1>
          $<TARGET_FILE:decode_mode_2> $<TARGET_FILE:decode_mode_3>
  DEPENDS dorv_dec dorv_dec_batch decode_mode_1 decode_mode_2 decode_mode_3
          ${windows_zip_script} ${CMAKE_CURRENT_LIST_DIR}/windows/README.txt
          ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${DORV_DEC_WINDOWS_ZIP})

# The drop target against README.txt's for /r loop, side by side under Wine
# on 10,000 files of 4 KiB (bench/drop_targets); not a test:
#   cmake --build build/windows --target drop_target_bench
add_custom_target(drop_target_bench
  COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all
          WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix
          sh ${PROJECT_SOURCE_DIR}/bench/drop_targets
          ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  DEPENDS dorv_dec decode_mode_1
  USES_TERMINAL VERBATIM)
