# The arm-control relay and the video-stream relay with its session heartbeat.
add_library(services_relays STATIC
  arm_relay.cc
  video_relay.cc)
target_link_libraries(services_relays
  PUBLIC daemon_core
  PRIVATE services_basic nlohmann_json::nlohmann_json project_flags)

add_unit_test(services_relays_test
  SOURCES arm_relay_test.cc video_relay_test.cc
  LIBS services_relays services_basic test_support)
