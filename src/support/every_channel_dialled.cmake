# Every channel the daemon makes is made by support::Dial (support/endpoint.cc), which gives it the
# memory quota of its peer's kind: no other code under src/ (tests aside) calls one of gRPC's
# channel makers.
#   cmake -DSOURCE_DIR=<src> -P every_channel_dialled.cmake
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cc" "${SOURCE_DIR}/*.h")
set(found "")
foreach(source IN LISTS sources)
  if(source MATCHES "_test\\.cc$" OR source STREQUAL "support/endpoint.cc")
    continue()
  endif()
  file(READ "${SOURCE_DIR}/${source}" text)
  # gRPC's C++ makers (CreateChannel, CreateCustomChannel, CreateCustomChannelWithInterceptors,
  # CreateInsecureChannelFromFd, ...) and its C ones (grpc_channel_create, ...).
  string(REGEX MATCHALL "(Create[A-Za-z]*Channel[A-Za-z]*|grpc_[a-z_]*channel_create[a-z_]*)[ \t\r\n]*\\("
         calls "${text}")
  if(calls)
    list(JOIN calls " " named)
    list(APPEND found "${source}: ${named}")
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " lines)
  message(FATAL_ERROR "channels made without support::Dial, so without a memory quota:\n  ${lines}")
endif()
message(STATUS "every channel under ${SOURCE_DIR} is made by support::Dial")
