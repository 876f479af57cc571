# The terminal sessions service: logins on pseudo-terminals of their own.
add_library(pty_service STATIC
  child_reaper.cc
  pseudo_terminal.cc
  pty_session.cc)
target_link_libraries(pty_service PUBLIC daemon_core PRIVATE project_flags)

add_unit_test(pty_session_test
  SOURCES pty_session_test.cc
  LIBS pty_service test_support)
if(TARGET pty_session_test)
  # The fake login program that the tests put first on PATH.
  target_compile_definitions(pty_session_test PRIVATE
    SYSSERVD_FAKE_LOGIN="${PROJECT_SOURCE_DIR}/tests/fakes/login")
endif()

# A program of its own: it lowers and raises the process's open-file limit, as the daemon starts.
add_unit_test(pseudo_terminal_test
  SOURCES pseudo_terminal_test.cc
  LIBS pty_service test_support)
