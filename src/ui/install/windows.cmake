# The program for Windows: Qt linked in statically with the plugins it uses (the Windows platform
# and the Windows style), Qt's own Russian texts inside the executable, the icon and the version
# in its resource. Included from src/ui/CMakeLists.txt after the kelmo1fdb target is defined.

# Only the Windows platform and style: the executable carries no platform it never uses.
qt_import_plugins(kelmo1fdb
  INCLUDE_BY_TYPE platforms Qt6::QWindowsIntegrationPlugin
  INCLUDE_BY_TYPE styles Qt6::QWindowsVistaStylePlugin)

# The build machine's rcc compresses with zstd, which this Qt does not read: its resources stay
# zlib-compressed.
set_property(TARGET kelmo_ui kelmo1fdb APPEND PROPERTY AUTORCC_OPTIONS --no-zstd)

# Qt's texts (dialog buttons, the file dialog) from the build machine's Qt translations, the same
# file the Linux program loads from the system, built into the executable as a resource.
find_file(KELMO_QTBASE_RU_QM qtbase_ru.qm PATHS /usr/share/qt6/translations
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KELMO_QTBASE_RU_QM)
  message(FATAL_ERROR "Qt's Russian texts (qtbase_ru.qm of Debian's qt6-translations-l10n) were not found")
endif()
set(KELMO_QT_TEXTS_QRC ${CMAKE_CURRENT_BINARY_DIR}/qttexts.qrc)
file(WRITE ${KELMO_QT_TEXTS_QRC}
  "<RCC><qresource prefix=\"/qt/translations\"><file alias=\"qtbase_ru.qm\">${KELMO_QTBASE_RU_QM}</file></qresource></RCC>\n")
target_sources(kelmo1fdb PRIVATE ${KELMO_QT_TEXTS_QRC})

# Without its symbols the executable is half the size; a release is not debugged on the operator's
# machine.
target_link_options(kelmo1fdb PRIVATE $<$<CONFIG:Release>:-s>)
