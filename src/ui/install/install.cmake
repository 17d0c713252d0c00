# The help file beside the program in the build tree, and what `cmake --install` puts where a
# Linux desktop finds it. Included from src/ui/CMakeLists.txt after the kelmo_ui and kelmo1fdb
# targets are defined.
include(GNUInstallDirs)

set(KELMO_HELP_FILE ${CMAKE_CURRENT_LIST_DIR}/../help/kelmo1Fdb.htm)
set(KELMO_INSTALL_HELP_DIR ${CMAKE_INSTALL_DATADIR}/kelmo1fdb)

# The program looks for a bare "kelmo1Fdb.htm" in the current folder, beside the executable and
# in the installed data folder; the last one is known at configure time.
if(IS_ABSOLUTE "${KELMO_INSTALL_HELP_DIR}")
  set(KELMO_HELP_DIR_FULL "${KELMO_INSTALL_HELP_DIR}")
else()
  set(KELMO_HELP_DIR_FULL "${CMAKE_INSTALL_PREFIX}/${KELMO_INSTALL_HELP_DIR}")
endif()
target_compile_definitions(kelmo_ui PRIVATE KELMO_HELP_DIR="${KELMO_HELP_DIR_FULL}")

# Started from the build tree, the program finds its help beside itself.
add_custom_command(TARGET kelmo1fdb POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KELMO_HELP_FILE} $<TARGET_FILE_DIR:kelmo1fdb>/kelmo1Fdb.htm
  COMMENT "Help file beside kelmo1fdb"
  VERBATIM)

install(TARGETS kelmo1fdb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KELMO_HELP_FILE} DESTINATION ${KELMO_INSTALL_HELP_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kelmo1fdb.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kelmo1fdb.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 48 128 256)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/kelmo1fdb-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME kelmo1fdb.png)
endforeach()
