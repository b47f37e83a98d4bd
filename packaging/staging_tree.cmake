# Run by cpack after it has installed into its staging tree and before it
# packs it, so that the packages depend on nothing but the commit:
# - every directory gets mode 755 (CMake makes them with the umask of
#   whoever runs cpack);
# - every file and directory is dated SOURCE_DATE_EPOCH (an installed file
#   keeps the time of its source, which is the checkout's time; rpmbuild
#   only lowers later times to SOURCE_DATE_EPOCH, so an older one would
#   stay in the .rpm).
file(GLOB_RECURSE entries LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND entries)
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${entries}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
