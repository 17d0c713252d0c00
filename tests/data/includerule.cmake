# The core's include rule (docs/architecture.md, "Layers"): no library of the core includes a header
# of one above it (link, then data, then exchange1c, then the register book), nor Qt. And the files
# split out of the CSV exchange and the backup keep to their concept: the CSV tokenizer and a row's
# text (csvreader.h, csvrow.h) include no header of datasets; reading a whole register
# (registerbackup) includes neither the backup's file nor the restore, the backup's file
# (backupfile) not the restore, and the progress of both (transferprogress) none of them. Each file
# the rule names must exist, so that a rename keeps the rule true.
# Run as: cmake -DSRC_DIR=<src> -P includerule.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/rulecheck.cmake)
set(layers link data exchange1c book)
set(above_link data exchange1c book cli ui)
set(above_data exchange1c book cli ui)
set(above_exchange1c book cli ui)
set(above_book cli ui)

set(broken "")
set(checked 0)
# The headers of each folder by name.
foreach(dir IN LISTS layers ITEMS cli ui)
  file(GLOB_RECURSE headers ${SRC_DIR}/${dir}/*.h)
  set(headers_${dir} "")
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    list(APPEND headers_${dir} ${name})
  endforeach()
endforeach()

foreach(dir IN LISTS layers)
  file(GLOB files ${SRC_DIR}/${dir}/*.h ${SRC_DIR}/${dir}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^#include [\"<]")
    foreach(line IN LISTS lines)
      math(EXPR checked "${checked} + 1")
      if(line MATCHES "^#include <Q")
        list(APPEND broken "${file}: ${line} (the core includes no Qt)")
        continue()
      endif()
      if(NOT line MATCHES "^#include \"([^\"]+)\"")
        continue()
      endif()
      get_filename_component(name ${CMAKE_MATCH_1} NAME)
      if(name IN_LIST headers_${dir})
        continue() # its own folder's
      endif()
      foreach(upper IN LISTS above_${dir})
        if(name IN_LIST headers_${upper})
          list(APPEND broken "${file}: ${line} (${dir} may not include ${upper})")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

# The split files' own rules: each file and the headers it must not include.
set(dataset_headers memdataset.h dbio4csv.h viotable.h viofpcdb.h tablesession.h)
set(rule_data/csvreader.h ${dataset_headers})
set(rule_data/csvrow.h ${dataset_headers} csvreader.h)
set(rule_data/registerbackup.h backupfile.h registerrestore.h)
set(rule_data/registerbackup.cpp backupfile.h registerrestore.h)
set(rule_data/backupfile.h registerrestore.h)
set(rule_data/backupfile.cpp registerrestore.h)
set(rule_data/transferprogress.h registerbackup.h backupfile.h registerrestore.h tablesession.h)
set(rule_data/transferprogress.cpp registerbackup.h backupfile.h registerrestore.h tablesession.h)
set(ruled data/csvreader.h data/csvrow.h data/registerbackup.h data/registerbackup.cpp data/backupfile.h
    data/backupfile.cpp data/transferprogress.h data/transferprogress.cpp)
foreach(part IN LISTS ruled)
  if(NOT EXISTS ${SRC_DIR}/${part})
    list(APPEND broken "${part}: a file the rule names is missing")
    continue()
  endif()
  file(STRINGS ${SRC_DIR}/${part} lines REGEX "^#include \"")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    get_filename_component(name ${CMAKE_MATCH_1} NAME)
    if(name IN_LIST rule_${part})
      list(APPEND broken "${part}: ${line} (it keeps to its concept without it)")
    endif()
  endforeach()
endforeach()

end_rule_check(${checked} "no include line found under ${SRC_DIR}" "${broken}"
               "The core's include rule is broken"
               "${checked} include lines of the core keep its rule")
