# The ping and OTA trigger services, the local data-sync service and the hardware snapshot.
add_library(services_basic STATIC
  data_sync.cc
  hardware_snapshot.cc
  ota.cc
  ping.cc)
target_link_libraries(services_basic PUBLIC daemon_core PRIVATE project_flags)

add_unit_test(services_basic_test
  SOURCES data_sync_test.cc hardware_snapshot_test.cc ota_test.cc ping_test.cc
  LIBS services_basic test_support)
