# The end of a check over the sources: it fails when it found nothing to check (a folder not
# found) or, listing them one a line, when anything breaks the rule; otherwise it says how much
# keeps it. `broken` is passed as one quoted list.
function(end_rule_check checked nothing broken title kept)
  if(checked EQUAL 0)
    message(FATAL_ERROR "${nothing}")
  endif()
  if(broken)
    list(JOIN broken "\n" text)
    message(FATAL_ERROR "${title}:\n${text}")
  endif()
  message(STATUS "${kept}")
endfunction()
