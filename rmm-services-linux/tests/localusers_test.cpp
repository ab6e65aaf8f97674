// The account files as the queries read them, from a fixture directory, and the name rule.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rmm_services_linux/localusers_dispatch.hpp"

namespace {

namespace lu = rmm_services_linux::localusers_dispatch;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(LocalUsersRules, Names) {
    const std::string n32(32, 'a');
    for (const std::string& good : {std::string("alice"), n32, std::string("host$"),
                                    std::string("9lives"), std::string("a_b-c")})
        EXPECT_TRUE(lu::valid_name(good)) << good;
    for (const std::string& bad :
         {std::string(""), n32 + "a", std::string("$"), std::string("-x"), std::string("Alice"),
          std::string("a.b"), std::string("a$$"), std::string("caf\xc3\xa9")})
        EXPECT_FALSE(lu::valid_name(bad)) << bad;
    EXPECT_EQ(lu::gecos_full_name(" Alice Example ,Room 4,,"),
              std::optional<std::string>("Alice Example"));
    EXPECT_FALSE(lu::gecos_full_name(""));
    EXPECT_FALSE(lu::gecos_full_name(",Room 4"));
}

TEST(LocalUsersRules, QueriesReadTheAccountFiles) {
    const fs::path etc = fs::temp_directory_path() / ("lu-etc-" + std::to_string(::getpid()));
    fs::create_directories(etc);
    std::ofstream(etc / "passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                     "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                                     "ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash\r\n"
                                     "ben:x:1001:4242::/home/ben:/bin/false\n"
                                     "cid:x:1002:1002:Cid:/home/cid:\n"
                                     "bad:x:nope:1:x:/:/bin/sh\n"
                                     "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(etc / "group")
        << "root:x:0:\nann:x:1000:ann\nops:x:1500:ben,ann,\nben2:x:1001:ben\n";
    std::ofstream(etc / "shadow") << "root:*:1::::::\nann:!$y$hash:1::::::\nben::1::::::\n";
    const lu::LocalUsersConfig cfg{.etc_dir = etc.string()};

    auto users = json::parse(*lu::run_op("list_users", json::object(), cfg));
    std::vector<std::string> names;
    for (const auto& u : users["users"]) names.push_back(u["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "ann", "ben", "cid"}));
    EXPECT_EQ(users["users"][0]["disabled"], true);  // "*" counts as locked
    EXPECT_EQ(users["users"][1]["disabled"], true);  // "!" prefix
    EXPECT_EQ(users["users"][2]["disabled"], true);  // /bin/false
    EXPECT_EQ(users["users"][3]["disabled"], true);  // empty shell
    EXPECT_EQ(users["users"][1]["fullName"], "Ann");
    EXPECT_EQ(users["users"][2]["fullName"], nullptr);
    EXPECT_EQ(users["users"][1].begin().key(), "description");  // sorted keys in lists

    // The primary group first and once; a gid without a group line is left out.
    EXPECT_EQ(json::parse(*lu::run_op("get_user", {{"name", "ann"}}, cfg))["groups"],
              json({"ann", "ops"}));
    EXPECT_EQ(json::parse(*lu::run_op("get_user", {{"name", "ben"}}, cfg))["groups"],
              json({"ops", "ben2"}));
    EXPECT_EQ(lu::run_op("get_user", {{"name", "Ann"}}, cfg).error().message, "invalid 'name'");
    EXPECT_EQ(lu::run_op("get_user", json::array(), cfg).error().message, "invalid 'name'");
    auto groups = json::parse(*lu::run_op("list_groups", json::object(), cfg));
    EXPECT_EQ(groups["groups"][2]["members"], json({"ben", "ann"}));
    fs::remove_all(etc);
}

// A uid or gid field is a decimal 32-bit unsigned number, one leading "+" allowed; leading
// zeros are part of the decimal form. A line whose field is anything else is skipped.
TEST(LocalUsersRules, IdFieldsAreAny32BitDecimalNumber) {
    const fs::path etc = fs::temp_directory_path() / ("lu-ids-" + std::to_string(::getpid()));
    fs::create_directories(etc);
    struct Case {
        std::string uid;
        std::string gid;
        std::optional<std::string> primary;  // the primary group found by the gid; none: skipped
        bool listed = false;                 // uid 0 or 1000..65533
    };
    const std::vector<Case> cases = {
        {"1000", "1000", "staff", true},
        {"00000000001000", "0000000000001000", "staff", true},
        {"+1000", "+01000", "staff", true},
        {"0", "00000000000", "root", true},
        {"4294967295", "04294967295", "wheel", false},
        {"4294967296", "1000", std::nullopt},
        {"1000", "000004294967296", std::nullopt},
        {"-1000", "1000", std::nullopt},
        {"-0", "1000", std::nullopt},
        {"+", "1000", std::nullopt},
        {"++1000", "1000", std::nullopt},
        {" 1000", "1000", std::nullopt},
        {"1000 ", "1000", std::nullopt},
        {"", "1000", std::nullopt},
        {"0x3e8", "1000", std::nullopt},
        {"1e3", "1000", std::nullopt},
    };
    // Group lines whose gid is written with zeros are read the same way.
    std::ofstream(etc / "group") << "root:x:0:\nstaff:x:+0001000:\nwheel:x:4294967295:\n"
                                    "bad:x:1000x:ann\n";
    for (const auto& c : cases) {
        SCOPED_TRACE("uid '" + c.uid + "' gid '" + c.gid + "'");
        std::ofstream(etc / "passwd", std::ios::trunc)
            << "ann:x:" << c.uid << ":" << c.gid << ":Ann:/home/ann:/bin/bash\n";
        const lu::LocalUsersConfig cfg{.etc_dir = etc.string()};
        auto user = lu::run_op("get_user", {{"name", "ann"}}, cfg);
        if (c.primary) {
            ASSERT_TRUE(user) << user.error().message;
            EXPECT_EQ(json::parse(*user)["groups"], json::array({*c.primary}));
        } else {
            ASSERT_FALSE(user) << *user;
            EXPECT_EQ(user.error(),
                      (rmm_services_linux::OpError{"USER_NOT_FOUND", "no such user: ann"}));
        }
        auto list = json::parse(*lu::run_op("list_users", json::object(), cfg));
        EXPECT_EQ(list["users"].size(), c.listed ? 1u : 0u);
    }
    fs::remove_all(etc);
}

}  // namespace
