#pragma once

#include <string>
#include <string_view>

// What this binary was built from, for `kz4 --version` and the development controls: a client
// developer quotes it in a bug report, and a tester checks two servers play the same build.
namespace buildinfo {

struct Info {
    std::string_view Version;  // the project's version, from CMakeLists.txt
    std::string_view Commit;   // the git commit of the tree ("-dirty" after it with local changes;
                               // "unknown" outside a git checkout)
    std::string_view SchemaSha256;  // digest of the pb/ schema files, see VersionText
};

// Filled at build time.
const Info& Build();

// "kz4 VERSION\ncommit COMMIT\nschema sha256 DIGEST\n". The schema digest is what
// `(cd pb && sha256sum $(find . -name '*.proto' | LC_ALL=C sort)) | sha256sum` prints for the
// tree the binary was built from.
std::string VersionText();

}  // namespace buildinfo
