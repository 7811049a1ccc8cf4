# How tests are registered. Every test gets its labels through oskel_labels, so that a label
# means the same everywhere, and the programs behind the tests labelled "concurrency" are
# gathered into the target `tsan_targets`, which `make test` builds with ThreadSanitizer.
#
#   oskel_test(NAME source... LIBS lib... LABELS label... [WORLD])
#       one GoogleTest program, each case its own ctest test, labelled "unit" and yours; with
#       WORLD its main enters a private PC/SC world first (tests/world/world_main.cpp), each case
#       in a world of its own, labelled "world" and yours.
#   oskel_world_test(NAME source... LIBS lib... LABELS label...)   the same as WORLD
#   oskel_labels(TESTS test... LABELS label... [PROGRAMS target...])
#       labels tests made with add_test; PROGRAMS are the built programs they run (needed with
#       the label "concurrency", so that ThreadSanitizer builds them).

# The world and the Python tests need only Python's standard library: the system's interpreter
# comes first (a version-manager shim would add its start-up time to every test's world).
find_program(OSKEL_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT OSKEL_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(OSKEL_PYTHON ${Python3_EXECUTABLE})
endif()

function(oskel_labels)
  cmake_parse_arguments(L "" "DISCOVERED" "TESTS;LABELS;PROGRAMS" ${ARGN})
  if(L_DISCOVERED)
    # A discovered program's cases exist only once discovery has listed them, and in PRE_TEST
    # mode CMake 3.25 splits every list given in gtest_discover_tests' PROPERTIES, escaped or
    # not (only the first label would stay): so the labels are set by a file ctest includes.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${L_DISCOVERED}_labels.cmake
         "if(DEFINED ${L_DISCOVERED}_TESTS)\n"
         "  set_tests_properties(\${${L_DISCOVERED}_TESTS} PROPERTIES LABELS [==[${L_LABELS}]==])\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_CURRENT_BINARY_DIR}/${L_DISCOVERED}_labels.cmake)
    list(APPEND L_PROGRAMS ${L_DISCOVERED})
  endif()
  if(L_TESTS)
    set_tests_properties(${L_TESTS} PROPERTIES LABELS "${L_LABELS}")
  endif()
  if("concurrency" IN_LIST L_LABELS)
    if(NOT L_PROGRAMS)
      message(FATAL_ERROR "oskel_labels(${L_TESTS}): tests labelled concurrency name their "
                          "PROGRAMS, which ThreadSanitizer must build")
    endif()
    set_property(GLOBAL APPEND PROPERTY OSKEL_CONCURRENCY_PROGRAMS ${L_PROGRAMS})
  endif()
endfunction()

function(oskel_test name)
  cmake_parse_arguments(T "WORLD" "" "LIBS;LABELS" ${ARGN})
  if(T_WORLD)
    add_executable(${name} ${T_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/tests/world/world_main.cpp)
    target_link_libraries(${name} PRIVATE ${T_LIBS} world_client test_support GTest::gtest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
    oskel_labels(DISCOVERED ${name} LABELS world ${T_LABELS})
  else()
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
    oskel_labels(DISCOVERED ${name} LABELS unit ${T_LABELS})
  endif()
endfunction()

function(oskel_world_test name)
  oskel_test(${name} ${ARGN} WORLD)
endfunction()

# Called once every folder has registered its tests.
function(oskel_tsan_targets)
  get_property(programs GLOBAL PROPERTY OSKEL_CONCURRENCY_PROGRAMS)
  list(REMOVE_DUPLICATES programs)
  add_custom_target(tsan_targets COMMENT "The programs of the tests labelled concurrency")
  if(programs)
    add_dependencies(tsan_targets ${programs})
  endif()
endfunction()
cmake_language(DEFER CALL oskel_tsan_targets)
