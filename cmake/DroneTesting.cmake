# Helpers for declaring tests.
#
#   drone_gtest(NAME SOURCES... [LIBS libs...])
#       a GoogleTest binary, run by CTest (under qemu-arm in the ARM build).
#   drone_pytest(NAME SCRIPT)
#       a black-box test written with tests/harness/drone_harness.py.

# Black-box tests isolate themselves in fresh network and IPC namespaces
# when this machine allows it; otherwise they share one lock and run one at
# a time so fixed ports and queue keys never clash.
execute_process(COMMAND unshare --net --ipc true RESULT_VARIABLE _drone_unshare_rc
                OUTPUT_QUIET ERROR_QUIET)
if(_drone_unshare_rc EQUAL 0)
  set(DRONE_CAN_UNSHARE ON)
else()
  set(DRONE_CAN_UNSHARE OFF)
endif()

# Every test runs as the first process of its own PID namespace when the
# machine allows it: whether the test passes, fails or is killed at its time
# limit, everything it started ends with it, so no left-over daemon keeps a
# port, a mount or CTest's output pipe.
execute_process(COMMAND unshare --pid --fork --kill-child --mount --mount-proc true
                RESULT_VARIABLE _drone_contain_rc OUTPUT_QUIET ERROR_QUIET)
if(_drone_contain_rc EQUAL 0)
  set(DRONE_CONTAIN unshare --pid --fork --kill-child --mount --mount-proc --)
else()
  set(DRONE_CONTAIN "")
endif()

if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " DRONE_RUN_PREFIX)
else()
  set(DRONE_RUN_PREFIX "")
endif()

function(drone_gtest name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Shared test fixtures (tests/include), e.g. a temporary board root.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/include)
  add_test(NAME ${name} COMMAND ${DRONE_CONTAIN} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

function(drone_pytest name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${DRONE_CONTAIN} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "DRONE_BUILD=${CMAKE_BINARY_DIR};DRONE_SOURCE=${CMAKE_SOURCE_DIR};DRONE_RUN_PREFIX=${DRONE_RUN_PREFIX};DRONE_SANITIZE=$<OR:$<BOOL:${DRONE_SANITIZE}>,$<BOOL:${DRONE_TSAN}>>;PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/harness;PYTHONDONTWRITEBYTECODE=1")
  if(NOT DRONE_CAN_UNSHARE)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK drone_fixed_ports)
  endif()
endfunction()
