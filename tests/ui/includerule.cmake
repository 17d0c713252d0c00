# The include rule of the program's rooms (docs/architecture.md, "The program's rooms"): every
# include line of src/ui that names a room must name one its own room may include.
# Run as: cmake -DUI_DIR=<src/ui> -P includerule.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/rulecheck.cmake)
set(allowed_base "")
set(allowed_dialogs base)
set(allowed_models base dialogs)
set(allowed_jobs base dialogs)
set(allowed_views base dialogs models jobs)
set(allowed_mainwindow base dialogs models jobs views)
set(allowed_main mainwindow dialogs)
set(rooms base dialogs models jobs views mainwindow)

set(broken "")
set(checked 0)
foreach(room IN LISTS rooms)
  file(GLOB files ${UI_DIR}/${room}/*.h ${UI_DIR}/${room}/*.cpp)
  list(APPEND pairs_${room} ${files})
endforeach()
set(pairs_main ${UI_DIR}/main.cpp)

foreach(room IN LISTS rooms ITEMS main)
  foreach(file IN LISTS pairs_${room})
    file(STRINGS ${file} lines REGEX "^#include \"[a-z0-9]+/")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "^#include \"([a-z0-9]+)/" _ "${line}")
      set(target ${CMAKE_MATCH_1})
      math(EXPR checked "${checked} + 1")
      if(NOT target IN_LIST rooms)
        list(APPEND broken "${file}: ${line} (no such room)")
      elseif(NOT target STREQUAL room AND NOT target IN_LIST allowed_${room})
        list(APPEND broken "${file}: ${line} (${room} may not include ${target})")
      endif()
    endforeach()
    # A header of the program included without its room's name hides which room it reaches.
    file(STRINGS ${file} flat REGEX "^#include \"[a-z0-9_]+\\.h\"")
    foreach(line IN LISTS flat)
      string(REGEX MATCH "\"([a-z0-9_]+\\.h)\"" _ "${line}")
      file(GLOB_RECURSE hidden ${UI_DIR}/*/${CMAKE_MATCH_1})
      if(hidden)
        list(APPEND broken "${file}: ${line} (include it by its room)")
      endif()
    endforeach()
  endforeach()
endforeach()

# The classes split out of the window and the table tab never reach back into them. The window's
# header is included by its own source and main.cpp alone: its parts (PortMenu, ProgramSettings,
# OpenTabs) and its commands (DeviceCommands, GoodsCommands, BackupCommands, RegisterBookCommands,
# HelpCommands) reach the window through CommandWindow (mainwindow/commandwindow.h). The table
# tab's parts (TableRangeMenu, RegisterFollowGuard, TableGridBinding) do not include the tab. Each
# part named here must exist, so that a rename keeps the rule true.
set(window_header mainwindow/formkelmo1fdb.h)
set(window_includers mainwindow/formkelmo1fdb.cpp main.cpp)
set(window_parts mainwindow/commandwindow mainwindow/opentabs mainwindow/portmenu mainwindow/programsettings
    mainwindow/devicecommands mainwindow/goodscommands mainwindow/backupcommands mainwindow/registerbookcommands
    mainwindow/helpcommands)
set(tab_header views/viewdbtables.h)
set(tab_parts views/tablerangemenu views/registerfollowguard models/tablegridbinding)
foreach(part IN LISTS window_parts tab_parts)
  if(NOT EXISTS ${UI_DIR}/${part}.h)
    list(APPEND broken "${part}.h: a part the rule names is missing")
  endif()
endforeach()
foreach(room IN LISTS rooms ITEMS main)
  foreach(file IN LISTS pairs_${room})
    file(RELATIVE_PATH name ${UI_DIR} ${file})
    file(STRINGS ${file} lines REGEX "^#include \"${window_header}\"")
    if(lines AND NOT name IN_LIST window_includers)
      list(APPEND broken "${file}: includes ${window_header} (reach the window through mainwindow/commandwindow.h)")
    endif()
    string(REGEX REPLACE "\\.(h|cpp)$" "" unit "${name}")
    file(STRINGS ${file} lines REGEX "^#include \"${tab_header}\"")
    if(lines AND unit IN_LIST tab_parts)
      list(APPEND broken "${file}: a part of the table tab includes ${tab_header}")
    endif()
  endforeach()
endforeach()

end_rule_check(${checked} "no include line of a room found under ${UI_DIR}" "${broken}"
               "The rooms' include rule is broken"
               "${checked} include lines keep the rooms' rule")
