# add_package(name SOURCES a.cpp ... [TESTS a_test.cpp ...] [BENCH a_bench.cpp ...]
#             [FUZZ a_fuzz.cpp ...] [DEPS target ...] [PRIVATE_DEPS target ...]
#             [TEST_DEPS target ...] [TEST_LABELS l ...])
# Builds one static library for a folder; with TESTS, also <name>_test linked with gtest_main and
# registered with ctest; with BENCH and KZ4_BENCH=ON, <name>_bench linked with benchmark_main;
# with FUZZ and KZ4_FUZZ=ON, one libFuzzer program per file, named after it, in fuzz/.
function(add_package name)
    cmake_parse_arguments(P "" "" "SOURCES;TESTS;BENCH;FUZZ;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS"
                          ${ARGN})
    add_library(${name} STATIC ${P_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${KZ4_WARNINGS})
    # For add_header_check: every package, and every library a package names.
    set_property(GLOBAL APPEND PROPERTY KZ4_PACKAGES ${name})
    set_property(GLOBAL APPEND PROPERTY KZ4_PACKAGE_DEPS ${P_DEPS} ${P_PRIVATE_DEPS} ${P_TEST_DEPS})
    if(P_TESTS AND BUILD_TESTING)
        add_executable(${name}_test ${P_TESTS})
        target_link_libraries(${name}_test PRIVATE ${name} ${P_PRIVATE_DEPS} ${P_TEST_DEPS}
                              GTest::gtest_main GTest::gmock)
        target_compile_options(${name}_test PRIVATE ${KZ4_WARNINGS})
        if(P_TEST_LABELS)
            gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                                 PROPERTIES LABELS "${P_TEST_LABELS}")
        else()
            gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60)
        endif()
    endif()
    if(P_BENCH AND KZ4_BENCH)
        add_executable(${name}_bench ${P_BENCH})
        target_link_libraries(${name}_bench PRIVATE ${name} ${P_PRIVATE_DEPS} ${P_TEST_DEPS}
                              benchmark::benchmark_main)
        target_compile_options(${name}_bench PRIVATE ${KZ4_WARNINGS})
    endif()
    if(P_FUZZ AND KZ4_FUZZ)
        foreach(source ${P_FUZZ})
            get_filename_component(fuzzer ${source} NAME_WE)
            add_executable(${fuzzer} ${source})
            target_link_libraries(${fuzzer} PRIVATE ${name} ${P_PRIVATE_DEPS} ${P_TEST_DEPS})
            target_compile_options(${fuzzer} PRIVATE ${KZ4_WARNINGS})
            target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer)
            set_target_properties(${fuzzer} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                  ${PROJECT_BINARY_DIR}/fuzz)
        endforeach()
    endif()
endfunction()
