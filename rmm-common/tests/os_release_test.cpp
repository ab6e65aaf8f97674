// The os-release parser under each reader's rules.
#include <rmm_common/os_release.hpp>
#include <rmm_common/package_manager.hpp>

#include <gtest/gtest.h>

namespace osr = rmm_common::os_release;

namespace {

TEST(OsRelease, Parse) {
    auto os = osr::parse(
        "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nID=ubuntu\nID=debian\nID\nVERSION_ID='12'\n"
        "VERSION_CODENAME=\"bookworm\n");
    EXPECT_EQ(os.pretty_name, "Ubuntu 22.04.4 LTS");
    EXPECT_EQ(os.id, "debian");
    EXPECT_EQ(os.version_id, "'12'");
    EXPECT_EQ(os.version_codename, "bookworm");
    EXPECT_EQ(osr::parse(""), osr::OsRelease{});
}

TEST(OsRelease, KeysAreTrimmedUnlessReadAsWritten) {
    const std::string text = "ID = ubuntu\n\tVERSION_ID\u3000=\"24.04\"\r\n ID=debian\nid=fedora\n";
    const auto trimmed = osr::parse(text);
    EXPECT_EQ(trimmed.id, "debian");  // the last ID line; "id" is another key
    EXPECT_EQ(trimmed.version_id, "24.04");
    EXPECT_EQ(osr::parse("ID = ubuntu\n").id, "ubuntu");
    const auto exact = osr::parse(text, {osr::Keys::AsWritten});
    EXPECT_FALSE(exact.id);
    EXPECT_FALSE(exact.version_id);
}

TEST(OsRelease, EachKeyRuleOnIndentedAndSpacedKeys) {
    struct Case {
        const char* text;
        osr::Keys keys;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"  ID=x\n", osr::Keys::Trimmed, "x"},     {"  ID=x\n", osr::Keys::Indented, "x"},
        {"  ID=x\n", osr::Keys::AsWritten, {}},    {"ID =x\n", osr::Keys::Trimmed, "x"},
        {"ID =x\n", osr::Keys::Indented, {}},      {"ID =x\n", osr::Keys::AsWritten, {}},
        {"ID=x  \r\n", osr::Keys::AsWritten, "x"}, {"ID=\n", osr::Keys::Indented, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(static_cast<int>(c.keys)));
        EXPECT_EQ(osr::parse(c.text, {c.keys}).id, c.id);
    }
}

// The package-manager detection's rules: indented keys, then single quotes too.
TEST(OsRelease, IdsForPackageManagerDetection) {
    const osr::Rules ids{osr::Keys::Indented, osr::Quotes::DoubleThenSingle};
    const auto ubuntu = osr::parse("NAME=\"Ubuntu\"\nID=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", ids);
    EXPECT_EQ(ubuntu.id, "Ubuntu");
    EXPECT_FALSE(ubuntu.id_like);
    const auto mint = osr::parse("ID=linuxmint\r\nID_LIKE='ubuntu debian'\r\n", ids);
    EXPECT_EQ(mint.id, "linuxmint");
    EXPECT_EQ(mint.id_like, "ubuntu debian");
    EXPECT_EQ(osr::parse("ID=first\nID=second\n", ids).id, "second");
    EXPECT_EQ(osr::parse("  ID=indented  \n", ids).id, "indented");
    EXPECT_EQ(osr::parse("ID=\"'both'\"", ids).id, "both");
    EXPECT_EQ(osr::parse("ID='\"inner\"'", ids).id, "\"inner\"");
    EXPECT_FALSE(osr::parse("VERSION_ID=1\nPRETTY_NAME=x", ids).id);
    // The default rules keep single quotes.
    EXPECT_EQ(osr::parse("ID='\"inner\"'").id, "'\"inner\"'");
}

TEST(PackageManager, Texts) {
    EXPECT_EQ(rmm_common::to_text(rmm_common::PackageManager::Apt), "apt");
    EXPECT_EQ(rmm_common::to_text(rmm_common::PackageManager::Dnf), "dnf");
    EXPECT_EQ(rmm_common::to_text(rmm_common::PackageManager::Zypper), "zypper");
}

}  // namespace
