# The desktop entries "Decode with mode 1" to "Decode with mode 3", which
# file managers offer under "Open With" for every file and folder, and the
# script they run in a terminal, libexec/dorv-dec/decode-in-terminal. Each
# names the installed path of the next (the entry the script's, the script
# dorv_dec_batch's), so each is written for the prefix it goes under:
# - the packages' copies (the component release_files, which only cpack
#   installs) name the paths under /usr, and are written here;
# - cmake --install writes its own for the prefix it installs to (the
#   component desktop_entries, which cpack leaves out).
# tests/package_check.sh validates them and launches one as a desktop does.
include(${CMAKE_CURRENT_LIST_DIR}/write_desktop_entries.cmake)

set(desktop_names)
foreach(mode 1 2 3)
  list(APPEND desktop_names dorv-dec-decode-mode-${mode}.desktop)
endforeach()
set(packaged ${PROJECT_BINARY_DIR}/desktop/packaged)
dorv_dec_write_desktop_entries(${CMAKE_CURRENT_LIST_DIR} ${packaged}
  ${CPACK_PACKAGING_INSTALL_PREFIX} ${CMAKE_INSTALL_BINDIR}
  ${CMAKE_INSTALL_LIBEXECDIR})
list(TRANSFORM desktop_names PREPEND ${packaged}/ OUTPUT_VARIABLE packaged_entries)
install(FILES ${packaged_entries}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT release_files EXCLUDE_FROM_ALL)
install(PROGRAMS ${packaged}/decode-in-terminal
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dorv-dec
        COMPONENT release_files EXCLUDE_FROM_ALL)

# At install time, for the prefix given then.
install(CODE "set(dorv_dec_desktop_source \"${CMAKE_CURRENT_LIST_DIR}\")
  set(dorv_dec_desktop_out \"${PROJECT_BINARY_DIR}/desktop/installed\")
  set(dorv_dec_desktop_dirs \"${CMAKE_INSTALL_BINDIR}\" \"${CMAKE_INSTALL_LIBEXECDIR}\"
      \"${CMAKE_INSTALL_DATADIR}\")"
  COMPONENT desktop_entries)
install(CODE [[
  include("${dorv_dec_desktop_source}/write_desktop_entries.cmake")
  list(GET dorv_dec_desktop_dirs 0 bindir)
  list(GET dorv_dec_desktop_dirs 1 libexecdir)
  list(GET dorv_dec_desktop_dirs 2 datadir)
  dorv_dec_write_desktop_entries("${dorv_dec_desktop_source}"
    "${dorv_dec_desktop_out}" "${CMAKE_INSTALL_PREFIX}" "${bindir}"
    "${libexecdir}")
  dorv_dec_full_path(libexecdir "${CMAKE_INSTALL_PREFIX}" "${libexecdir}")
  dorv_dec_full_path(datadir "${CMAKE_INSTALL_PREFIX}" "${datadir}")
  file(INSTALL DESTINATION "${libexecdir}/dorv-dec" TYPE PROGRAM
       FILES "${dorv_dec_desktop_out}/decode-in-terminal")
  file(GLOB entries "${dorv_dec_desktop_out}/*.desktop")
  file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE
       FILES ${entries})
]] COMPONENT desktop_entries)
