# Read by cpack before it makes each package. Every time stamp in a package
# is SOURCE_DATE_EPOCH: when it is not set, the time of the last commit, so
# that two builds of one commit give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_DORV_DEC_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch)
    message(WARNING "Not a git checkout and SOURCE_DATE_EPOCH is not set: "
                    "the packages carry today's time stamps")
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
