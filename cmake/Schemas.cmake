# The schema pipeline: every .proto under a schema root is compiled by protoc into the build tree,
# and all generated code goes into one library that is always linked whole, so that every file is
# registered (a plain static archive drops the files no code refers to, and reflection could not
# serve them). Schemas that declare records (messages marked `ormable`) also get their relational
# twins from our protoc-gen-orm, compiled into a library of their own.
#
# A second build tree (the sanitizer tree) need not compile the schemas again: configured with
# SYSSERVD_SCHEMAS_FROM=<first tree>, it links that tree's schema libraries and compiles the twins
# from that tree's generated sources. The generated schema code is compiled without our flags in
# either tree, so the objects are the same; the first tree must have built them (see
# scripts/test.sh).

set(SYSSERVD_SCHEMAS_FROM "" CACHE PATH
    "A build tree whose compiled schemas this tree links instead of compiling its own")

if(SYSSERVD_SCHEMAS_FROM)
  set(SCHEMA_GEN_DIR ${SYSSERVD_SCHEMAS_FROM}/gen)
  # Brings the first tree's schema code up to date before anything here compiles or links with it,
  # so an edited schema never meets the old code.
  add_custom_target(schemas_of_first_tree
    COMMAND ${CMAKE_COMMAND} --build ${SYSSERVD_SCHEMAS_FROM}
      --target schemas test_schemas twins test_twins
    COMMENT "schema code of ${SYSSERVD_SCHEMAS_FROM}"
    USES_TERMINAL VERBATIM)
else()
  set(SCHEMA_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${SCHEMA_GEN_DIR})
endif()

set(PLATFORM_SCHEMA_ROOT ${PROJECT_SOURCE_DIR}/proto)
set(THIRD_PARTY_SCHEMA_ROOT ${PROJECT_SOURCE_DIR}/proto/third_party)
set(GRPC_PROTO_ROOT /usr/share/grpc-proto)
# third_party comes first so that its files are registered by their own paths.
set(SCHEMA_IMPORT_FLAGS -I${THIRD_PARTY_SCHEMA_ROOT} -I${PLATFORM_SCHEMA_ROOT}
    -I${GRPC_PROTO_ROOT} -I${Protobuf_INCLUDE_DIRS})
# The table of every record (see tools/protoc-gen-orm/main.cc).
set(ORM_TABLES ${PROJECT_SOURCE_DIR}/tools/protoc-gen-orm/tables.txt)

# Makes the library NAME from generated SOURCES, and NAME_whole, which links all of it.
function(add_schema_library name)
  if(SYSSERVD_SCHEMAS_FROM)
    file(RELATIVE_PATH subdir ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES
      IMPORTED_LOCATION ${SYSSERVD_SCHEMAS_FROM}/${subdir}/lib${name}.a)
    target_include_directories(${name} INTERFACE ${SCHEMA_GEN_DIR} ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE protobuf::libprotobuf gRPC::grpc++ fmt::fmt)
  else()
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${SCHEMA_GEN_DIR} ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++ fmt::fmt)
    # Generated code: no warnings, no debug info (it is large and never stepped through).
    target_compile_options(${name} PRIVATE -w -g0)
  endif()
  add_library(${name}_whole INTERFACE)
  target_link_libraries(${name}_whole INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  if(SYSSERVD_SCHEMAS_FROM)
    add_dependencies(${name}_whole schemas_of_first_tree)
  endif()
endfunction()

# Makes the library NAME of the twins in generated SOURCES over the schema library SCHEMAS, and
# NAME_whole, which links all of it (each twin registers itself in the catalogue). Twins are
# compiled with our own flags, in every tree.
function(add_twin_library name schemas)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC ${schemas}_whole orm PRIVATE project_flags)
  if(SYSSERVD_SCHEMAS_FROM)
    add_dependencies(${name} schemas_of_first_tree)
  endif()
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
# is found under. Appends the generated sources to the lists named by OUT_SOURCES and, for a
# schema that may declare records, OUT_TWINS. CLIENT_STUBS adds the stock gRPC client code (to
# schemas that declare services).
function(generate_schema out_sources out_twins root name)
  cmake_parse_arguments(ARG "CLIENT_STUBS" "" "" ${ARGN})
  string(REGEX REPLACE "\\.proto$" "" stem ${name})
  string(MAKE_C_IDENTIFIER ${name} depname)
  # What a schema declares is read when the build is configured; editing a schema configures
  # again. Service code is made only for schemas that declare services: for the others it would
  # be empty files that still cost a compiler run each.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${root}/${name})
  file(STRINGS ${root}/${name} services REGEX "^[ \t]*service[ \t]")
  # A record can only be marked by writing the option's field name, however the option is spelled
  # ("{ormable: true}", "(orm.opts).ormable = true", "ormable: 1", over several lines): every file
  # that holds the name gets a twin step, and the generator, which reads the descriptors, decides
  # what is a record. A file that only mentions the name makes empty twin files. The options file
  # declares the field and holds no record.
  file(STRINGS ${root}/${name} records REGEX "ormable")
  if(name STREQUAL "options/orm.proto")
    set(records)
  endif()
  set(outputs ${SCHEMA_GEN_DIR}/${stem}.pb.cc ${SCHEMA_GEN_DIR}/${stem}.pb.h)
  set(plugin_args)
  set(plugin_deps)
  if(NOT services)
    set(ARG_CLIENT_STUBS FALSE)
  endif()
  if(ARG_CLIENT_STUBS)
    list(APPEND outputs ${SCHEMA_GEN_DIR}/${stem}.grpc.pb.cc ${SCHEMA_GEN_DIR}/${stem}.grpc.pb.h)
    list(APPEND plugin_args
      --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> --grpc_out=${SCHEMA_GEN_DIR})
    list(APPEND plugin_deps gRPC::grpc_cpp_plugin)
  endif()
  if(SCHEMA_SERVER_PLUGIN AND services)
    list(APPEND outputs ${SCHEMA_GEN_DIR}/${stem}.srv.cc ${SCHEMA_GEN_DIR}/${stem}.srv.h)
    list(APPEND plugin_args
      --plugin=protoc-gen-srv=$<TARGET_FILE:${SCHEMA_SERVER_PLUGIN}> --srv_out=${SCHEMA_GEN_DIR})
    list(APPEND plugin_deps ${SCHEMA_SERVER_PLUGIN})
  endif()
  # protoc names the outputs in its dependency file in sorted order; ninja expects the first one
  # listed here to come first there.
  list(SORT outputs)
  if(NOT SYSSERVD_SCHEMAS_FROM)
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
  endif()
  list(FILTER outputs INCLUDE REGEX "\\.cc$")
  set(${out_sources} ${${out_sources}} ${outputs} PARENT_SCOPE)

  # Records: a separate protoc run, so that a change of the table list regenerates only twins.
  if(NOT records)
    return()
  endif()
  set(twin_outputs ${SCHEMA_GEN_DIR}/${stem}.orm.cc ${SCHEMA_GEN_DIR}/${stem}.orm.h)
  if(NOT SYSSERVD_SCHEMAS_FROM)
    add_custom_command(
      OUTPUT ${twin_outputs}
      COMMAND protobuf::protoc
        -I${root} ${SCHEMA_IMPORT_FLAGS}
        --plugin=protoc-gen-orm=$<TARGET_FILE:protoc-gen-orm>
        --orm_out=tables=${ORM_TABLES}:${SCHEMA_GEN_DIR}
        --dependency_out=${SCHEMA_GEN_DIR}/${depname}.orm.d
        ${root}/${name}
      DEPENDS ${root}/${name} protobuf::protoc protoc-gen-orm ${ORM_TABLES}
      DEPFILE ${SCHEMA_GEN_DIR}/${depname}.orm.d
      COMMENT "protoc-gen-orm ${name}"
      VERBATIM)
  endif()
  set(${out_twins} ${${out_twins}} ${SCHEMA_GEN_DIR}/${stem}.orm.cc PARENT_SCOPE)
endfunction()

# generate_schema for each of NAMES under ROOT, with the client stubs.
function(generate_schemas out_sources out_twins root)
  set(sources ${${out_sources}})
  set(twins ${${out_twins}})
  foreach(name IN LISTS ARGN)
    generate_schema(sources twins ${root} ${name} CLIENT_STUBS)
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_twins} ${twins} PARENT_SCOPE)
endfunction()
