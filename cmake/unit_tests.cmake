include_guard(GLOBAL)

# quaverly_unit_tests(folder [LABEL label] LINKS target...)
# Each folder/<module>_test.cpp is its own executable, linked with the
# libraries named; its tests carry the label (unit unless told).
function(quaverly_unit_tests folder)
  cmake_parse_arguments(T "" "LABEL" "LINKS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE ${QUAVERLY_WARNINGS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/synth/src
      ${PROJECT_SOURCE_DIR}/synth/tests)
    target_compile_definitions(${name} PRIVATE QUAVERLY_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/tests/support/golden")
    target_link_libraries(${name} PRIVATE ${T_LINKS} GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${T_LABEL})
    # Once more the whole binary in one process, shuffled and twice over: a
    # test that leans on what an earlier one left behind fails here. These are
    # the longest entries, so they start first (the cost orders a fresh tree's
    # run) rather than holding up its end.
    add_test(NAME ${name}.whole COMMAND ${name} --gtest_shuffle --gtest_repeat=2
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name}.whole PROPERTIES TIMEOUT 900 COST 1000 LABELS ${T_LABEL})
  endforeach()
endfunction()
