# What cmake --install puts in place, and the packages cpack makes in a
# release build tree: cpack -G DEB, RPM or TGZ. cmake --install installs what
# a distribution's package takes as it is:
#   bin/dorv_dec, bin/dorv_dec_batch        no .comment section
#   share/man/man1/dorv_dec.1, dorv_dec_batch.1
#                                           as written (packagers compress)
#   share/applications/dorv-dec-decode-mode-N.desktop, N = 1 to 3
#                                           a file manager's "Open With"
#                                           entries, naming
#   libexec/dorv-dec/decode-in-terminal     by its path under the prefix
#                                           installed to
#   share/dorv-dec/dorv_dec.html            the browser page, when built
#                                           (DORV_DEC_BUILD_PAGE)
# The project's own three packages hold instead the same files as each
# other, with those a distribution writes itself (the component
# release_files, which only cpack installs):
#   bin/dorv_dec, bin/dorv_dec_batch        stripped, no .comment section
#   share/man/man1/dorv_dec.1.gz, dorv_dec_batch.1.gz
#                                           gzip -9n
#   share/applications/dorv-dec-decode-mode-N.desktop and
#   libexec/dorv-dec/decode-in-terminal     naming the paths under /usr
#   share/doc/dorv-dec/copyright            machine-readable (DEP-5)
#   share/doc/dorv-dec/changelog.gz         made from CHANGELOG.md
#   share/lintian/overrides/dorv-dec        where lintian misreads the static
#                                           binary
#   share/dorv-dec/dorv_dec.html            when built
# tests/package_check.sh checks them; scripts/check_reproducible builds them
# twice and compares.
include(GNUInstallDirs)

find_program(DORV_DEC_GZIP gzip)
find_program(DORV_DEC_AWK NAMES awk mawk gawk)
if(NOT DORV_DEC_GZIP OR NOT DORV_DEC_AWK)
  message(FATAL_ERROR "Installing needs gzip and awk (Debian: gzip, mawk)")
endif()

set(DORV_DEC_MAINTAINER "dorv_dec maintainers <maintainers@dorv-dec.invalid>")
set(doc_out ${PROJECT_BINARY_DIR}/doc)
set(man_pages dorv_dec.1 dorv_dec_batch.1)
set(man_gz)
set(changelog_gz ${doc_out}/changelog.gz)
set(rpm_changelog ${doc_out}/rpm-changelog)
# gzip -n leaves out the name and time, so the same page gives the same bytes.
foreach(page IN LISTS man_pages)
  add_custom_command(
    OUTPUT ${doc_out}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/${page}
            ${doc_out}/${page}
    COMMAND ${DORV_DEC_GZIP} -9nf ${doc_out}/${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/${page}
    VERBATIM)
  list(APPEND man_gz ${doc_out}/${page}.gz)
endforeach()
set(changelog_command ${DORV_DEC_AWK} -v package=dorv-dec -v release=1
    -v maintainer=${DORV_DEC_MAINTAINER} -f ${CMAKE_CURRENT_LIST_DIR}/changelog.awk)
add_custom_command(
  OUTPUT ${changelog_gz} ${rpm_changelog}
  COMMAND ${changelog_command} -v format=deb ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          > ${doc_out}/changelog
  COMMAND ${DORV_DEC_GZIP} -9nf ${doc_out}/changelog
  COMMAND ${changelog_command} -v format=rpm ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          > ${rpm_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${CMAKE_CURRENT_LIST_DIR}/changelog.awk
  VERBATIM)
add_custom_target(dorv_dec_docs ALL DEPENDS ${man_gz} ${changelog_gz}
                  ${rpm_changelog})

install(TARGETS dorv_dec dorv_dec_batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32 AND CMAKE_OBJCOPY)
  # The linked-in runtime objects each name their compiler in .comment; the
  # installed binaries have no use for it (and Debian's checks ask for it
  # gone).
  foreach(program dorv_dec dorv_dec_batch)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"
      COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endif()
list(TRANSFORM man_pages PREPEND ${PROJECT_SOURCE_DIR}/doc/ OUTPUT_VARIABLE man_sources)
install(FILES ${man_sources}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT man_page)
if(DORV_DEC_BUILD_PAGE)
  install(FILES ${DORV_DEC_PAGE} DESTINATION ${CMAKE_INSTALL_DATADIR}/dorv-dec)
endif()
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT release_files EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dorv-dec
        COMPONENT release_files EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME dorv-dec
        COMPONENT release_files EXCLUDE_FROM_ALL)

# Removes what the last cmake --install of this tree put in place, under
# the DESTDIR it was installed with:
# cmake --build --preset release --target uninstall
# The install_manifest.txt that cmake --install writes names the files
# without that DESTDIR, so the install notes it beside the manifest, as an
# absolute path. (cpack installs by component into a staging tree of its
# own, and writes no install_manifest.txt.)
set(install_root_note ${PROJECT_BINARY_DIR}/install_destdir.txt)
install(CODE "set(dorv_dec_root_note \"${install_root_note}\")")
install(CODE [[
if(NOT CMAKE_INSTALL_COMPONENT)
  set(destdir "$ENV{DESTDIR}")
  if(destdir)
    get_filename_component(destdir "${destdir}" ABSOLUTE)
  endif()
  file(WRITE "${dorv_dec_root_note}" "${destdir}")
endif()
]])
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
          ${PROJECT_BINARY_DIR}/install_manifest.txt ${install_root_note}
  VERBATIM)

set(CPACK_PACKAGE_NAME dorv-dec)
set(CPACK_PACKAGE_VENDOR "the dorv_dec project")
set(CPACK_PACKAGE_CONTACT "${DORV_DEC_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "dorv_dec rewrites a data file in place with every byte XORed with the key\nbyte of a mode number; the same run with the same mode restores it.\nIt never truncates the file, puts the old content back when a write\nfails, and decodes only regular files.\ndorv_dec_batch decodes many files and whole folders the same way, several\nat once, each file once; file managers offer it for each mode under\nOpen With.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The desktop entries name their programs' paths under it.
include(${CMAKE_CURRENT_LIST_DIR}/desktop/desktop_entries.cmake)
# What cmake --install puts in place but the man page as written, and the
# release files.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};dorv_dec;Unspecified;/"
    "${PROJECT_BINARY_DIR};dorv_dec;release_files;/")
# Sets SOURCE_DATE_EPOCH to the last commit's time when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
set(CPACK_DORV_DEC_SOURCE_DIR ${PROJECT_SOURCE_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The tool is linked statically when DORV_DEC_STATIC_LINK is on; otherwise
# the package depends on the shared libraries it was linked against.
if(NOT DORV_DEC_STATIC_LINK)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/File")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${rpm_changelog})
# The system owns these directories; the package only puts files in them.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
     /usr/share/man /usr/share/man/man1 /usr/share/lintian
     /usr/share/lintian/overrides /usr/share/applications /usr/libexec)
# The build time and file times come from SOURCE_DATE_EPOCH, the host is
# fixed, and the package holds the same files as the others (no build-id
# links).
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost dorv-dec.invalid
%define packager ${DORV_DEC_MAINTAINER}
%define _build_id_links none")

# Modes and times in the staging tree that depend on nothing but the commit.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/staging_tree.cmake)
# GNU tar writes the .tar.gz again with its members sorted by name.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sort_tarball.cmake)

set(CPACK_GENERATOR DEB RPM TGZ)
include(CPack)
include(${CMAKE_CURRENT_LIST_DIR}/windows_zip.cmake)

# The source tarball, dorv_dec-VERSION.tar.gz, made the same way every time
# (see source_tarball.cmake): cmake --build --preset distro --target
# source_tarball. The tool builds and passes its tests from it alone.
set(DORV_DEC_SOURCE_TARBALL
    ${PROJECT_BINARY_DIR}/dorv_dec-${PROJECT_VERSION}.tar.gz)
add_custom_target(source_tarball
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DPREFIX=dorv_dec-${PROJECT_VERSION}
          -DOUTPUT=${DORV_DEC_SOURCE_TARBALL}
          -P ${CMAKE_CURRENT_LIST_DIR}/source_tarball.cmake
  BYPRODUCTS ${DORV_DEC_SOURCE_TARBALL}
  VERBATIM)
