# The configuration sync: the scheduled job, the configuration-manage service and the file tree
# and version file they maintain.
add_library(config_sync STATIC
  config_files.cc
  config_sync.cc
  version_file.cc)
target_link_libraries(config_sync PUBLIC daemon_core yaml-cpp PRIVATE toolkit fmt::fmt project_flags)

add_unit_test(config_sync_test
  SOURCES config_sync_test.cc version_file_test.cc
  LIBS config_sync test_support)
