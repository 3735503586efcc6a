# add_e2e_test(name SOURCES a.cpp ... [LIBS target ...] [DEPENDS target ...]
#              [DEFINITIONS NAME=value ...])
# One end-to-end test program: linked with kz4_e2e_harness, the LIBS and gtest_main, built after
# kz4 and the DEPENDS targets (the other programs the test runs), and each of its cases registered
# with ctest under the label functional.
function(add_e2e_test name)
    cmake_parse_arguments(E "" "" "SOURCES;LIBS;DEPENDS;DEFINITIONS" ${ARGN})
    if(E_UNPARSED_ARGUMENTS OR NOT E_SOURCES)
        message(FATAL_ERROR "add_e2e_test(${name}): needs SOURCES; unknown: ${E_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${name} ${E_SOURCES})
    target_link_libraries(${name} PRIVATE kz4_e2e_harness ${E_LIBS} GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE ${E_DEFINITIONS})
    target_compile_options(${name} PRIVATE ${KZ4_WARNINGS})
    add_dependencies(${name} kz4 ${E_DEPENDS})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS functional)
endfunction()
