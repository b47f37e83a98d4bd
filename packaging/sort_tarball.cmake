# Run by cpack after it has made its packages: writes each .tar.gz again with
# its members sorted by name, owned by root, dated SOURCE_DATE_EPOCH, and
# compressed without a name or time, so that its bytes depend only on what
# is in it (cpack itself stores members in the order the file system lists
# them).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(work "${package}.sorting")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND tar -xzf "${package}" -C "${work}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB top RELATIVE "${work}" "${work}/*")
  set(dated)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(dated "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
  endif()
  execute_process(
    COMMAND tar --sort=name ${dated} --owner=0 --group=0 --numeric-owner
            --mode=u=rwX,go=rX --format=gnu -C "${work}" -cf - ${top}
    COMMAND gzip -9n
    OUTPUT_FILE "${package}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
