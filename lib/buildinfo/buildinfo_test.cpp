#include "lib/buildinfo/buildinfo.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/utils/digest.h"

namespace {

// The schema digest is the one the documented shell pipeline prints for this tree: a client
// developer can check that a server speaks the schema files they hold.
TEST(BuildInfo, VersionCommitAndSchemaDigest) {
    namespace fs = std::filesystem;
    const fs::path pb = fs::path(KZ4_SOURCE_DIR) / "pb";
    std::vector<std::string> protos;
    for (const auto& entry : fs::recursive_directory_iterator(pb)) {
        if (entry.is_regular_file() && entry.path().extension() == ".proto") {
            protos.push_back("./" + entry.path().lexically_relative(pb).string());
        }
    }
    std::sort(protos.begin(), protos.end());
    ASSERT_FALSE(protos.empty());
    std::string listing;
    for (const std::string& p : protos) {
        const utils::Result<std::string> sha = utils::FileSha256(pb / p);
        ASSERT_TRUE(sha.Ok()) << sha.Error();
        listing += *sha + "  " + p + "\n";
    }
    const buildinfo::Info& b = buildinfo::Build();
    EXPECT_EQ(b.SchemaSha256, utils::Sha256Hex(listing));
    EXPECT_FALSE(b.Version.empty());
    EXPECT_FALSE(b.Commit.empty());
    EXPECT_EQ(buildinfo::VersionText(), "kz4 " + std::string(b.Version) + "\ncommit " +
                                            std::string(b.Commit) + "\nschema sha256 " +
                                            std::string(b.SchemaSha256) + "\n");
}

}  // namespace
