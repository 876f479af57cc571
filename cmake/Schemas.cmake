# The schema pipeline: every .proto under a schema root is compiled by protoc into the build tree,
# and all generated code goes into one library that is always linked whole, so that every file is
# registered (a plain static archive drops the files no code refers to, and reflection could not
# serve them).

set(SCHEMA_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${SCHEMA_GEN_DIR})

set(PLATFORM_SCHEMA_ROOT ${PROJECT_SOURCE_DIR}/proto)
set(THIRD_PARTY_SCHEMA_ROOT ${PROJECT_SOURCE_DIR}/proto/third_party)
set(GRPC_PROTO_ROOT /usr/share/grpc-proto)
# third_party comes first so that its files are registered by their own paths.
set(SCHEMA_IMPORT_FLAGS -I${THIRD_PARTY_SCHEMA_ROOT} -I${PLATFORM_SCHEMA_ROOT}
    -I${GRPC_PROTO_ROOT} -I${Protobuf_INCLUDE_DIRS})

# Makes the library NAME from generated SOURCES, and NAME_whole, which links all of it.
function(add_schema_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${SCHEMA_GEN_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++ fmt::fmt)
  # Generated code: no warnings, no debug info (it is large and never stepped through).
  target_compile_options(${name} PRIVATE -w -g0)
  add_library(${name}_whole INTERFACE)
  target_link_libraries(${name}_whole INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
endfunction()

# Lists the .proto files under ROOT (relative to it), re-globbed on every build.
function(collect_schemas out root)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*.proto)
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Adds the protoc steps for one schema. NAME is the path it is registered by, ROOT the directory it
# is found under. Appends the generated sources to the list named by OUT_SOURCES. CLIENT_STUBS
# adds the stock gRPC client code.
function(generate_schema out_sources root name)
  cmake_parse_arguments(ARG "CLIENT_STUBS" "" "" ${ARGN})
  string(REGEX REPLACE "\\.proto$" "" stem ${name})
  set(outputs ${SCHEMA_GEN_DIR}/${stem}.pb.cc ${SCHEMA_GEN_DIR}/${stem}.pb.h)
  set(plugin_args)
  set(plugin_deps)
  if(ARG_CLIENT_STUBS)
    list(APPEND outputs ${SCHEMA_GEN_DIR}/${stem}.grpc.pb.cc ${SCHEMA_GEN_DIR}/${stem}.grpc.pb.h)
    list(APPEND plugin_args
      --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> --grpc_out=${SCHEMA_GEN_DIR})
    list(APPEND plugin_deps gRPC::grpc_cpp_plugin)
  endif()
  if(SCHEMA_SERVER_PLUGIN)
    list(APPEND outputs ${SCHEMA_GEN_DIR}/${stem}.srv.cc ${SCHEMA_GEN_DIR}/${stem}.srv.h)
    list(APPEND plugin_args
      --plugin=protoc-gen-srv=$<TARGET_FILE:${SCHEMA_SERVER_PLUGIN}> --srv_out=${SCHEMA_GEN_DIR})
    list(APPEND plugin_deps ${SCHEMA_SERVER_PLUGIN})
  endif()
  # protoc names the outputs in its dependency file in sorted order; ninja expects the first one
  # listed here to come first there.
  list(SORT outputs)
  string(MAKE_C_IDENTIFIER ${name} depname)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND protobuf::protoc
      -I${root} ${SCHEMA_IMPORT_FLAGS}
      --cpp_out=${SCHEMA_GEN_DIR} ${plugin_args}
      --dependency_out=${SCHEMA_GEN_DIR}/${depname}.d
      ${root}/${name}
    DEPENDS ${root}/${name} protobuf::protoc ${plugin_deps}
    DEPFILE ${SCHEMA_GEN_DIR}/${depname}.d
    COMMENT "protoc ${name}"
    VERBATIM)
  list(FILTER outputs INCLUDE REGEX "\\.cc$")
  set(${out_sources} ${${out_sources}} ${outputs} PARENT_SCOPE)
endfunction()

# generate_schema for each of NAMES under ROOT, with the client stubs.
function(generate_schemas out_sources root)
  set(sources ${${out_sources}})
  foreach(name IN LISTS ARGN)
    generate_schema(sources ${root} ${name} CLIENT_STUBS)
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
endfunction()
