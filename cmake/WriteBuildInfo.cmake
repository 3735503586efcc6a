# Run at every build (cmake -P): writes OUT, a C++ file with the server's version, the commit the
# source tree is at and a digest of the protobuf schema files, only when one of them changed, so
# an unchanged tree rebuilds nothing.
#   -DSOURCE_DIR=... -DOUT=... -DVERSION=...
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE head
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed)
        set(commit "${head}")
        execute_process(COMMAND "${GIT_EXECUTABLE}" diff --quiet HEAD --
                        WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE dirty ERROR_QUIET)
        if(dirty)
            string(APPEND commit "-dirty")
        endif()
    endif()
endif()

# The digest `(cd pb && sha256sum $(find . -name '*.proto' | LC_ALL=C sort)) | sha256sum` prints:
# the SHA-256 of the lines "<file's sha256>  ./<path>" in byte order of the paths.
file(GLOB_RECURSE protos RELATIVE "${SOURCE_DIR}/pb" "${SOURCE_DIR}/pb/*.proto")
list(SORT protos COMPARE STRING)
set(listing "")
foreach(proto ${protos})
    file(SHA256 "${SOURCE_DIR}/pb/${proto}" digest)
    string(APPEND listing "${digest}  ./${proto}\n")
endforeach()
string(SHA256 schema "${listing}")

set(text "// Written by cmake/WriteBuildInfo.cmake at build time.\n#include \"lib/buildinfo/buildinfo.h\"\n\nnamespace buildinfo {\n\nconst Info& Build() {\n    static const Info info{\"${VERSION}\", \"${commit}\", \"${schema}\"};\n    return info;\n}\n\n}  // namespace buildinfo\n")
set(old "")
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUT}" "${text}")
endif()
