# add_header_check(): the target check_headers, outside the default build, compiles each of our
# headers alone: one generated .cpp per header that includes just that header, with our warnings
# as the code's own. A header that leans on an include its users happen to make first fails here.
# The headers are the ones git lists under src/, lib/, conf/ and tools/ (every header when the tree
# is not a git work tree), read at configure time. Each compiles with the include directories and
# definitions of every package and of every library a package names, so a failure is the
# header's own missing #include, not a missing link line. Call it after the last add_package.
function(add_header_check)
    set(roots src lib conf tools)
    find_package(Git QUIET)
    set(listed 1)
    if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} ls-files -- ${roots}
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE files OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE listed ERROR_QUIET)
    endif()
    if(listed EQUAL 0)
        string(REPLACE "\n" ";" files "${files}")
        list(FILTER files INCLUDE REGEX "\\.h$")
    else()
        set(files)
        foreach(root ${roots})
            file(GLOB_RECURSE found RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*.h)
            list(APPEND files ${found})
        endforeach()
    endif()
    # Folders this configuration leaves out have no targets to lend their headers' includes.
    if(NOT KZ4_CONSOLE)
        list(FILTER files EXCLUDE REGEX "^src/KZ4/console/")
    endif()
    if(NOT KZ4_TOOLS)
        list(FILTER files EXCLUDE REGEX "^tools/")
    endif()

    set(sources)
    foreach(header ${files})
        # Written only when its text changes, so a new configure recompiles nothing.
        set(source ${PROJECT_BINARY_DIR}/check_headers/${header}.cpp)
        file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n" @ONLY)
        list(APPEND sources ${source})
    endforeach()

    get_property(packages GLOBAL PROPERTY KZ4_PACKAGES)
    get_property(deps GLOBAL PROPERTY KZ4_PACKAGE_DEPS)
    set(libraries)
    foreach(dep ${packages} ${deps} GTest::gtest GTest::gmock)
        # Plain library names (backtrace) bring no include directories.
        if(TARGET ${dep})
            list(APPEND libraries ${dep})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES libraries)

    add_library(check_headers OBJECT EXCLUDE_FROM_ALL ${sources})
    target_include_directories(check_headers PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(check_headers PRIVATE ${libraries})
    target_compile_options(check_headers PRIVATE ${KZ4_WARNINGS})
endfunction()
