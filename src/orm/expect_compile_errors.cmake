# Builds TARGET in the build tree BUILD_DIR. The build must fail, with exactly the compiler errors
# EXPECTED: texts separated by "|", each standing for one error whose text holds it (compilers word
# the rest of a failed static_assert each in their own way), listed as many times as the error must
# appear. An error of another text, or one missing, fails too, so
# that the target cannot fail for a reason nobody meant.
#   cmake -DBUILD_DIR=<dir> -DTARGET=<target> "-DEXPECTED=<text>|<text>..." \
#     -P expect_compile_errors.cmake

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled, but must not")
endif()

string(REGEX MATCHALL "error: [^\n]*" unmatched "${output}")
list(TRANSFORM unmatched REPLACE "^error: " "")
string(REPLACE "|" ";" expected "${EXPECTED}")
set(missing)
foreach(text IN LISTS expected)
  set(index 0)
  set(found -1)
  foreach(error IN LISTS unmatched)
    string(FIND "${error}" "${text}" at)
    if(NOT at EQUAL -1)
      set(found ${index})
      break()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  if(found EQUAL -1)
    list(APPEND missing "${text}")
  else()
    list(REMOVE_AT unmatched ${found})
  endif()
endforeach()
if(missing OR unmatched)
  list(JOIN missing "\n  " missing)
  list(JOIN unmatched "\n  " unmatched)
  message(FATAL_ERROR
    "${TARGET} failed otherwise than expected.\nMissing:\n  ${missing}\nUnexpected:\n  ${unmatched}"
    "\n\n${output}")
endif()
