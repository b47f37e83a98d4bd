# Removes every file listed in an install manifest, then the manifest, under
# the DESTDIR that the install noted: the manifest names the files as if
# there were none.
#   cmake -P uninstall.cmake BUILD_DIR/install_manifest.txt DESTDIR_NOTE
# DESTDIR, when set, must be the one the tree was installed with; a file
# is never removed outside it.
set(manifest "${CMAKE_ARGV3}")
set(note "${CMAKE_ARGV4}")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "${manifest} not found: nothing was installed from "
                      "this build tree")
endif()
set(root "")
if(EXISTS "${note}")
  file(READ "${note}" root)
endif()
set(asked "$ENV{DESTDIR}")
if(asked)
  get_filename_component(asked "${asked}" ABSOLUTE)
endif()
if(asked AND NOT asked STREQUAL root)
  if(root)
    set(where "DESTDIR=${root}")
  else()
    set(where "no DESTDIR")
  endif()
  message(FATAL_ERROR "DESTDIR is ${asked}, but this tree was installed "
                      "with ${where}: nothing removed")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  # Each name is absolute; one with .. in it could leave the root.
  if(NOT IS_ABSOLUTE "${file}" OR file MATCHES "(^|/)\\.\\.(/|$)")
    message(FATAL_ERROR "${manifest} names ${file}: not removed")
  endif()
  set(file "${root}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
endforeach()
file(REMOVE "${manifest}" "${note}")
