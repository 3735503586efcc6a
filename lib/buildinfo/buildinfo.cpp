/*
 * Joins the version, commit and schema digest from Build into three newline-terminated lines of
 * text.
 */
#include "lib/buildinfo/buildinfo.h"

namespace buildinfo {

std::string VersionText() {
    const Info& b = Build();
    std::string text = "kz4 ";
    text.append(b.Version).append("\ncommit ").append(b.Commit);
    text.append("\nschema sha256 ").append(b.SchemaSha256).append("\n");
    return text;
}

}  // namespace buildinfo
