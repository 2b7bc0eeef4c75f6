# Tests against the real mail servers of tests/servers/ (Dovecot and the SMTP recorder).
#
#   include(${PROJECT_SOURCE_DIR}/tests/servers/TestServers.cmake)
#   add_executable(pop3_server_tests tests/Pop3ServerTest.cpp)
#   target_link_libraries(pop3_server_tests PRIVATE zorvan_platform GTest::gtest_main)
#   zorvan_discover_server_tests(pop3_server_tests DISCOVERY_TIMEOUT 60)
#
# and in the test: #include "tests/servers/TestServers.h", then TestServers::Get().
# Every discovered test requires the MailServers fixture (tests/CMakeLists.txt starts and stops
# the servers around them) and finds the state file through ZORVAN_TEST_SERVERS. Further
# gtest_discover_tests arguments pass through; extra test properties go after PROPERTIES.

# The state file start.sh writes, one per build folder.
set(ZORVAN_TEST_SERVERS_STATE "${CMAKE_BINARY_DIR}/test-servers.state")

function(zorvan_discover_server_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  set(state "${CMAKE_BINARY_DIR}/test-servers.state")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # Lets the binary find the servers when run by hand, without the variable.
  target_compile_definitions(${target} PRIVATE ZORVAN_TEST_SERVERS_STATE="${state}")
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS}
    PROPERTIES FIXTURES_REQUIRED MailServers ENVIRONMENT "ZORVAN_TEST_SERVERS=${state}" ${arg_PROPERTIES})
endfunction()
