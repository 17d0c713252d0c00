# What `cmake --install` puts where, besides the program's own files (src/ui/install/install.cmake),
# and the Debian package built from it with CPack (scripts/package).
include(GNUInstallDirs)

set(KELMO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KELMO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS kelmo1fdb-cli kelmo1f-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog carry the version and are installed compressed, as Debian
# expects (gzip -n: no name or time stamp, so the files are reproducible).
find_program(KELMO_GZIP gzip REQUIRED)
set(KELMO_GZIPPED_FILES)
function(kelmo_gzipped source name)
  configure_file(${source} ${KELMO_PACKAGING_OUT}/${name} @ONLY)
  add_custom_command(OUTPUT ${KELMO_PACKAGING_OUT}/${name}.gz
    COMMAND ${KELMO_GZIP} -9 -n -c ${KELMO_PACKAGING_OUT}/${name} > ${KELMO_PACKAGING_OUT}/${name}.gz
    DEPENDS ${KELMO_PACKAGING_OUT}/${name}
    VERBATIM)
  set(KELMO_GZIPPED_FILES ${KELMO_GZIPPED_FILES} ${KELMO_PACKAGING_OUT}/${name}.gz PARENT_SCOPE)
endfunction()

set(KELMO_MAN_PAGES kelmo1fdb-cli.1 kelmo1f-sim.1)
if(TARGET kelmo1fdb)
  list(APPEND KELMO_MAN_PAGES kelmo1fdb.1)
endif()
foreach(page ${KELMO_MAN_PAGES})
  kelmo_gzipped(${KELMO_PACKAGING_DIR}/man/${page} ${page})
  install(FILES ${KELMO_PACKAGING_OUT}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
kelmo_gzipped(${KELMO_PACKAGING_DIR}/changelog changelog)
add_custom_target(kelmo_packaging_files ALL DEPENDS ${KELMO_GZIPPED_FILES})

set(KELMO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kelmo1fdb)
install(FILES ${KELMO_PACKAGING_OUT}/changelog.gz ${KELMO_PACKAGING_DIR}/copyright
  ${KELMO_PACKAGING_DIR}/README.Debian DESTINATION ${KELMO_DOC_DIR})
# The bash completion is made by the tool from its command table, so it names what the tool takes.
add_custom_command(OUTPUT ${KELMO_PACKAGING_OUT}/completion/kelmo1fdb-cli
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELMO_PACKAGING_OUT}/completion
  COMMAND kelmo1fdb-cli --bash-completion > ${KELMO_PACKAGING_OUT}/completion/kelmo1fdb-cli
  DEPENDS kelmo1fdb-cli VERBATIM)
add_custom_target(kelmo_completion ALL DEPENDS ${KELMO_PACKAGING_OUT}/completion/kelmo1fdb-cli)
install(FILES ${KELMO_PACKAGING_OUT}/completion/kelmo1fdb-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Unattended work on systemd: the templated job service and its timer and folder watch
# (kelmo1fdb-job@NAME.*, each running /etc/kelmo1fdb/jobs/NAME.conf), an example job file, and
# the folder the job files live in.
if(NOT WIN32)
  install(FILES ${KELMO_PACKAGING_DIR}/systemd/kelmo1fdb-job@.service ${KELMO_PACKAGING_DIR}/systemd/kelmo1fdb-job@.timer
    ${KELMO_PACKAGING_DIR}/systemd/kelmo1fdb-job@.path DESTINATION /lib/systemd/system)
  install(FILES ${KELMO_PACKAGING_DIR}/systemd/nightly-backup.conf ${KELMO_PACKAGING_DIR}/systemd/goods-folder.conf
    DESTINATION ${KELMO_DOC_DIR}/examples)
  install(DIRECTORY DESTINATION /etc/kelmo1fdb/jobs)
endif()

# ---- The Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelmo1fdb)
set(CPACK_PACKAGE_VERSION ${KELMO_VERSION_TEXT})
set(CPACK_PACKAGE_VENDOR "Tolvern Technology")
set(CPACK_PACKAGE_CONTACT "Kelmo 1F service utility developers <kelmo1fdb@tolvern.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # kelmo1fdb_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # dpkg-shlibdeps computes Depends from the binaries
# The program shows Qt's own dialog texts in Russian from Qt's translations.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service utility for the Kelmo 1F fiscal cash register")
# CPack puts the summary first and indents every line of the description itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "For service engineers and shop staff who keep Kelmo 1F cash registers on a
serial line, a USB adapter or a serial device server (tcp://HOST:PORT).

The program kelmo1fdb identifies the register, edits its internal tables in a
grid and writes back what changed, exchanges tables with CSV files, reads raw
memory dumps, backs up and restores every table, and exchanges goods and sales
with 1C in the 1C KKM Offline XML format. The interface is Russian.

kelmo1fdb-cli does the same work from the command line, on several registers
at once; kelmo1f-sim simulates a register so that both can be tried without
hardware.

To use a serial port the user must be in the dialout group.")
include(CPack)
