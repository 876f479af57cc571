# One case of cmake/schema_arrays.awk (SCRIPT): runs it on the code that protoc (PROTOC) writes
# into OUT_DIR for SCHEMA under SCHEMA_ROOT, after the EDIT named, with DESCRIPTORS_FOR when it is
# not empty, and prints what the script said, its exit status and whether it changed the file.
# EDIT is one of
#   as_written  none
#   reshaped    each line the script rewrites gets another shape (a space before its `[` or `,`),
#               as the code of a protoc whose lines differ
#   repeated    the definition of `file_default_instances` once more at the end (a second time
#               in code with a descriptor table, the only time in code without one)
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(COMMAND ${PROTOC} -I${SCHEMA_ROOT} --cpp_out=${OUT_DIR} ${SCHEMA_ROOT}/${SCHEMA}
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\\.proto$" ".pb.cc" code ${OUT_DIR}/${SCHEMA})

file(READ ${code} text)
if(EDIT STREQUAL "reshaped")
  string(REGEX REPLACE "(schemas|file_default_instances)([[,])" "\\1 \\2" text "${text}")
elseif(EDIT STREQUAL "repeated")
  string(APPEND text "static const ::_pb::Message* const file_default_instances[] = {\n")
elseif(NOT EDIT STREQUAL "as_written")
  message(FATAL_ERROR "no edit ${EDIT}")
endif()
file(WRITE ${code} "${text}")

set(options -v protoc=${PROTOC})
if(DESCRIPTORS_FOR)
  list(APPEND options -v "descriptors_for=${DESCRIPTORS_FOR}")
endif()
file(SHA256 ${code} before)
execute_process(COMMAND awk ${options} -f ${SCRIPT} ${code}
  RESULT_VARIABLE status ERROR_VARIABLE said)
file(SHA256 ${code} after)
set(changed unchanged)
if(NOT before STREQUAL after)
  set(changed changed)
endif()
message("${said}exit ${status}, file ${changed}")
