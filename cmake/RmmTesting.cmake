# rmm_add_gtest(<name> SOURCES ... LIBS ... LABELS ... [TIMEOUT s] [RESOURCE_LOCK name] [COST n])
# One GoogleTest binary; each test case becomes its own CTest test, labelled
# unit / integration / e2e / root. Every test (and the listing of the binary's tests) runs
# through the kit's launcher (testing/launcher/main.cpp): in a mount namespace whose /run and
# root's home are its own, inside which a wrapper the component sets (CROSSCOMPILING_EMULATOR)
# runs.
include(GoogleTest)
set(RMM_TEST_LAUNCHER "${CMAKE_BINARY_DIR}/testing/veltrane-test-launcher")
function(rmm_add_gtest name)
  if(NOT VELTRANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  get_target_property(_wrapper ${name} CROSSCOMPILING_EMULATOR)
  set(_launch "${RMM_TEST_LAUNCHER}")
  if(_wrapper)
    list(APPEND _launch ${_wrapper})
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${_launch}")
  add_dependencies(${name} veltrane-test-launcher)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main rmm_warnings)
  # Tests write records and commands with designated initializers naming only the fields a
  # case sets; GCC would warn about every field left at its default.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-missing-field-initializers>)
  target_compile_definitions(${name} PRIVATE
    RMM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    RMM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    RMM_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
  # Labels and time limit are set by a second include file that runs after the discovery
  # script and walks the list it defines: list-valued properties do not survive being passed
  # through gtest_discover_tests itself.
  # A resource lock keeps the binary's tests from running beside other tests that hold it.
  set(_lock "")
  if(T_RESOURCE_LOCK)
    set(_lock " RESOURCE_LOCK ${T_RESOURCE_LOCK}")
  endif()
  # A cost (about the seconds a test takes) makes a parallel CTest start the binary's tests
  # before those without one, where CTest has no times of its own from an earlier run: long
  # tests then run beside the others instead of after them.
  set(_cost "")
  if(T_COST)
    set(_cost " COST ${T_COST}")
  endif()
  set(_props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${_props}"
    "foreach(_t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT}${_lock}${_cost})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_props}")
endfunction()
