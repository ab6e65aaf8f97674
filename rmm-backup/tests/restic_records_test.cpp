// Job records and repository mapping: exact texts of the reader and the mapping.
#include <gtest/gtest.h>

#include "rmm_base/log.hpp"
#include "rmm_restic/config.hpp"
#include "rmm_restic/repo.hpp"

namespace {

using rmm_restic::config::BackupStartConfig;
using rmm_restic::config::StorageCredentials;

const std::string kLocal = R"({"provider":"local","localPath":"/r"})";

std::string start_error(const std::string& text) {
    auto r = BackupStartConfig::from_json(text);
    if (r) return "ok";
    return r.error().to_string();
}

TEST(BackupStartConfig, OnlyStorageGivesDefaults) {
    auto r = BackupStartConfig::from_json(R"({"storageCredentials":)" + kLocal + "}");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->job_type, "");
    EXPECT_EQ(r->backup_type, "");
    EXPECT_TRUE(r->source_paths.empty());
    EXPECT_EQ(r->encryption_mode, "none");
    EXPECT_FALSE(r->encryption_key);
    EXPECT_FALSE(r->retention_policy);
    EXPECT_FALSE(r->database);
    EXPECT_EQ(r->storage_credentials.provider, "local");
    EXPECT_EQ(*r->storage_credentials.local_path, "/r");
}

TEST(BackupStartConfig, ErrorsCarryTheReadersText) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string s = R"("storageCredentials":)" + kLocal;
    const std::vector<Case> cases{
        {R"({"jobType":"a"})",
         "JSON error: missing field `storageCredentials` at line 1 column 15"},
        {"{" + s + R"(,"jobType":null})",
         "JSON error: invalid type: null, expected a string at line 1 column 74"},
        {"{" + s + R"(,"sourcePaths":null})",
         "JSON error: invalid type: null, expected a sequence at line 1 column 78"},
        {"{" + s + R"(,"sourcePaths":["a",null]})",
         "JSON error: invalid type: null, expected a string at line 1 column 83"},
        {"{" + s + R"(,"jobType":"a","jobType":"a"})",
         "JSON error: duplicate field `jobType` at line 1 column 83"},
        {"{" + s + R"(,"encryptionKey":null,"encryptionKey":null})",
         "JSON error: duplicate field `encryptionKey` at line 1 column 96"},
        {"{" + s + R"(,"database":{}})", "JSON error: missing field `engine` at line 1 column 73"},
        {"{" + s + R"(,"database":{"engine":"mysql","port":65536}})",
         "JSON error: invalid value: integer `65536`, expected u16 at line 1 column 101"},
        {"{" + s + R"(,"database":{"engine":"mysql","port":-1}})",
         "JSON error: invalid value: integer `-1`, expected u16 at line 1 column 98"},
        {"{" + s + R"(,"database":{"engine":"mysql","port":5432.0}})",
         "JSON error: invalid type: floating point `5432.0`, expected u16 at line 1 column 102"},
        {"{" + s + R"(,"retentionPolicy":{"daily":4294967296}})",
         "JSON error: invalid value: integer `4294967296`, expected u32 at line 1 column 97"},
        {"{" + s + "} x", "JSON error: trailing characters at line 1 column 62"},
        {R"(["a","b","c"])",
         "JSON error: invalid length 3, expected struct BackupStartConfig with 12 elements at line "
         "1 column 13"},
        {"{" + s + R"(,"database":"x"})",
         "JSON error: invalid type: string \"x\", expected struct DatabaseCredentials at line 1 "
         "column 74"},
        {R"({"storageCredentials":{"localPath":"/r"}})",
         "JSON error: missing field `provider` at line 1 column 40"},
        {"{" + s + ",\"database\":\n{\"port\":1e400}}",
         "JSON error: number overflow parsing '1e400' at line 2 column 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(start_error(c.text), c.error) << c.text;
}

// A command's configuration is outside input: nesting is refused while it is read, at the
// depth every other reader of the agent allows, before anything walks the value.
TEST(BackupStartConfig, DeepNestingIsRefusedNotWalked) {
    const std::string s = R"({"storageCredentials":)" + kLocal;
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_EQ(start_error(s + R"(,"x":)" + nested(127) + "}"), "ok");
    EXPECT_EQ(start_error(s + R"(,"x":)" + nested(128) + "}"),
              "JSON error: recursion limit exceeded at line 1 column 192");
    EXPECT_EQ(start_error(s + R"(,"x":)" + nested(200'000) + "}"),
              "JSON error: recursion limit exceeded at line 1 column 192");
}

// A configuration of mebibytes of small objects is read in one pass, with the positions of
// its values (a closed object once made the reader rescan its parent: this took hours). A
// larger one holds more values than a command's document may and is refused as it is read.
TEST(BackupStartConfig, ManySmallObjectsAreReadInOnePass) {
    const std::string head = R"({"storageCredentials":)" + kLocal + R"(,"x":[)";
    auto with_objects = [&](std::size_t n, std::string_view tail) {
        std::string text = head;
        text.reserve(head.size() + 3 * n + tail.size());
        for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
        text += ']';
        text += tail;
        return text;
    };
    const std::size_t n = 500'000;  // about 1.5 MiB of text, just within the bound on values
    const std::string big = with_objects(n, "}");
    auto r = BackupStartConfig::from_json(big);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->storage_credentials.provider, "local");
    // A value after them is placed where it stands.
    const std::string tail = R"(,"jobType":null})";
    const std::string after = with_objects(n, tail);
    EXPECT_EQ(start_error(after),
              "JSON error: invalid type: null, expected a string at line 1 "
              "column " +
                  std::to_string(after.size() - 1));
    // Values beyond the bound: the one past it is where reading stopped.
    EXPECT_EQ(start_error(with_objects(std::size_t{1} << 20, "}")),
              "JSON error: more than 524288 values at line 1 column 1572903");
}

TEST(BackupStartConfig, AcceptedForms) {
    const std::string s = R"("storageCredentials":)" + kLocal;
    // Unknown keys of any kind are skipped; null optional fields mean no value.
    auto a = BackupStartConfig::from_json("{" + s +
                                          R"(,"x":{"y":[1,2]},"z":3,"encryptionKey":null,)"
                                          R"("database":{"engine":"mysql","port":65535},)"
                                          R"("retentionPolicy":{"mode":"simple","days":30}})");
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_FALSE(a->encryption_key);
    EXPECT_EQ(a->database->host, "localhost");
    EXPECT_EQ(*a->database->port, 65535);
    EXPECT_FALSE(a->database->username);
    EXPECT_EQ(*a->retention_policy->days, 30u);
    EXPECT_FALSE(a->retention_policy->daily);
    // The array form of all twelve fields.
    auto b = BackupStartConfig::from_json(
        R"(["file","full","p",["","local","",null,null,null,null,null,"/r",null,null,null],)"
        R"(["/srv"],["*.tmp"],"none",null,null,"k",null,null])");
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->job_type, "file");
    EXPECT_EQ(b->source_paths, std::vector<std::string>{"/srv"});
    EXPECT_EQ(*b->block_encryption_key, "k");
    EXPECT_EQ(*b->storage_credentials.local_path, "/r");
}

TEST(StorageCredentials, ReadAloneAndFromValue) {
    auto t = rmm_restic::config::storage_from_json(R"({"provider":"b2","bucket":null})");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->bucket);
    auto missing = rmm_restic::config::storage_from_json(R"({"bucket":"b"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `provider` at line 1 column 14");
    auto v = rmm_restic::config::parse_value(R"({"bucket":"b"})");
    ASSERT_TRUE(v);
    auto from_value = rmm_restic::config::storage_from_value(*v);
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().to_string(), "missing field `provider`");
    auto short_array = rmm_restic::config::storage_from_json(R"(["p","local"])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message(),
              "invalid length 2, expected struct StorageCredentials with 12 elements");
    auto dup = rmm_restic::config::parse_value(R"({"a":1,"a":1})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `a`");
}

struct RepoCase {
    std::string json;
    std::string repository;  // or the error display
    std::vector<std::pair<std::string, std::string>> env;
};

TEST(BuildRepo, MappingTable) {
    const std::vector<RepoCase> cases{
        {R"({"provider":"s3","bucket":"data","pathPrefix":"/agents/a1/"})",
         "s3:https://s3.amazonaws.com/data/agents/a1",
         {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}}},
        {R"({"provider":"wasabi","bucket":"b","pathPrefix":"//a/b//","endpoint":"https://s3.wasabisys.example/","region":"eu","accessKey":"A","secretKey":"S"})",
         "s3:https://s3.wasabisys.example//b/a/b",
         {{"AWS_ACCESS_KEY_ID", "A"},
          {"AWS_SECRET_ACCESS_KEY", "S"},
          {"AWS_DEFAULT_REGION", "eu"}}},
        {R"({"provider":"s3","bucket":"b","endpoint":"http://127.0.0.1:9000"})",
         "s3:http://127.0.0.1:9000/b/",
         {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}}},
        {R"({"provider":"s3","bucket":"b","endpoint":"http://storage.example"})",
         "s3:http://storage.example/b/",
         {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}}},
        {R"({"provider":"backblaze","bucket":"b","pathPrefix":"x"})",
         "b2:b:x",
         {{"B2_ACCOUNT_ID", ""}, {"B2_ACCOUNT_KEY", ""}}},
        {R"({"provider":"gcs","bucket":"data"})", "gs:data:", {{"GOOGLE_PROJECT_ID", ""}}},
        {R"({"provider":"azure","bucket":"c","sasToken":"t","accessKey":"n"})",
         "azure:c:",
         {{"AZURE_ACCOUNT_SAS", "t"}, {"AZURE_ACCOUNT_NAME", "n"}}},
        {R"({"provider":"azure","bucket":"c"})", "azure:c:", {}},
        {R"({"provider":"local","localPath":"/mnt/backup/repo/","pathPrefix":"p"})",
         "/mnt/backup/repo/",
         {}},
        {R"({"provider":"local"})", "policy invalid: localPath required", {}},
        {R"({"provider":"azure","connectionString":"c","sasToken":"t"})",
         "policy invalid: bucket required",
         {}},
        {R"({"provider":"b2","bucket":null})", "policy invalid: bucket required", {}},
        {R"({"provider":"b2","bucket":""})",
         "b2::",
         {{"B2_ACCOUNT_ID", ""}, {"B2_ACCOUNT_KEY", ""}}},
        {R"({"provider":"S3","bucket":"b"})",
         "policy invalid: unsupported storage provider: S3",
         {}},
        {R"({"provider":" s3","bucket":"b"})",
         "policy invalid: unsupported storage provider:  s3",
         {}},
    };
    for (const auto& c : cases) {
        auto creds = rmm_restic::config::storage_from_json(c.json);
        ASSERT_TRUE(creds) << c.json;
        auto r = rmm_restic::repo::build_repo(*creds);
        if (!r) {
            EXPECT_EQ(r.error().to_string(), c.repository) << c.json;
            continue;
        }
        EXPECT_EQ(r->repository, c.repository) << c.json;
        EXPECT_EQ(r->env, c.env) << c.json;
    }
    auto gcs = rmm_restic::config::storage_from_json(
        R"({"provider":"gcs","bucket":"b","serviceAccountJson":"{\"k\":1}"})");
    auto r = rmm_restic::repo::build_repo(*gcs);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->service_account_json, R"({"k":1})");
}

TEST(BuildRepo, UserInfoIsStrippedForLogs) {
    EXPECT_EQ(rmm_restic::repo::redact_repository("s3:https://user:pw@host:9000/b/p"),
              "s3:https://host:9000/b/p");
    EXPECT_EQ(rmm_restic::repo::redact_repository("/srv/repo"), "/srv/repo");
    EXPECT_EQ(rmm_restic::repo::redact_in("Fatal: at s3:http://u:pw@h/b/p\ns3:http://u:pw@h/b/p",
                                          "s3:http://u:pw@h/b/p"),
              "Fatal: at s3:http://h/b/p\ns3:http://h/b/p");
}

TEST(BuildRepo, PlainHttpEndpointIsUsedAsGivenWithOneWarning) {
    struct Case {
        std::string endpoint;
        int warnings;
    };
    for (const Case& c : std::vector<Case>{{"http://user:pw@store.example:9000", 1},
                                           {"HTTP://10.0.0.5", 1},
                                           {"https://store.example", 0}}) {
        rmm_base::log::ScopedCapture logs;
        auto creds = rmm_restic::config::storage_from_json(
            R"({"provider":"s3","bucket":"b","endpoint":")" + c.endpoint + R"("})");
        ASSERT_TRUE(creds);
        auto r = rmm_restic::repo::build_repo(*creds);
        ASSERT_TRUE(r) << c.endpoint;
        EXPECT_EQ(r->repository, "s3:" + c.endpoint + "/b/");
        const auto warned = logs.with_event("backup.repo.plain_http");
        ASSERT_EQ(static_cast<int>(warned.size()), c.warnings) << c.endpoint;
        for (const auto& rec : logs.records()) {
            EXPECT_EQ(rec.message.find("pw"), std::string::npos);
            for (const auto& [k, v] : rec.fields) EXPECT_EQ(v.find("pw@"), std::string::npos) << k;
        }
    }
}

}  // namespace
