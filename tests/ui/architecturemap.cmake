# The map of the program's rooms (docs/architecture.md) against the code: every class declared in
# a header of a room of src/ui is named there, in backticks, so that a class moved or added is
# found on the map; and so is every class and struct of the core's headers given in CORE_HEADERS
# (paths under CORE_DIR, separated by commas: the files split out of a larger one).
# Run as: cmake -DUI_DIR=<src/ui> -DMAP=<docs/architecture.md> [-DCORE_DIR=<src>
#         -DCORE_HEADERS=data/a.h,data/b.h] -P architecturemap.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/rulecheck.cmake)
file(READ ${MAP} map)
set(missing "")
set(classes 0)

# The classes (with `kinds` "class|struct", the structs too) declared in a header, each looked for
# on the map; `name` is the header as the failure names it.
function(check_on_map header name kinds)
  file(STRINGS ${header} lines REGEX "^(${kinds}) [A-Za-z0-9_]+( final)? *[:{]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^(${kinds}) ([A-Za-z0-9_]+)" _ "${line}")
    set(class ${CMAKE_MATCH_2})
    math(EXPR classes "${classes} + 1")
    string(FIND "${map}" "`${class}`" at)
    if(at EQUAL -1)
      list(APPEND missing "${class} (${name})")
    endif()
  endforeach()
  set(classes ${classes} PARENT_SCOPE)
  set(missing "${missing}" PARENT_SCOPE)
endfunction()

file(GLOB headers ${UI_DIR}/*/*.h)
foreach(header IN LISTS headers)
  file(RELATIVE_PATH name ${UI_DIR} ${header})
  check_on_map(${header} ${name} "class")
endforeach()
set(core "")
if(DEFINED CORE_HEADERS)
  string(REPLACE "," ";" core "${CORE_HEADERS}")
endif()
foreach(name IN LISTS core)
  if(EXISTS ${CORE_DIR}/${name})
    check_on_map(${CORE_DIR}/${name} ${name} "class|struct")
  else()
    list(APPEND missing "${name}: a header the check names is missing")
  endif()
endforeach()
end_rule_check(${classes} "no class found in the headers under ${UI_DIR}" "${missing}"
               "Classes that docs/architecture.md does not name"
               "${classes} classes of src/ui and of the core's split files are on the map")
