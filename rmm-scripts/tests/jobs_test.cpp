// Pending-job reader, conversion into run requests, result body and URL rules.
#include <rmm_scripts/api.hpp>

#include <gtest/gtest.h>

#include <rmm_base/http.hpp>

#include <nlohmann/json.hpp>
#include <rmm_base/crypto.hpp>
#include <rmm_base/log.hpp>

namespace {

namespace api = rmm_scripts::api;
using rmm_base::sandbox::types::ShellKind;

std::string job(const std::string& extra) {
    return R"({"id":"0f6b7c1e-2d3a-4b5c-8d9e-0a1b2c3d4e5f","shell":"bash","content":"echo a")" +
           extra + "}";
}

TEST(PendingReader, ElementsAreReadOneByOne) {
    auto list = api::read_pending("[" + job("") + R"(, "x", {"id":"j2","content":"c"},)" +
                                  job(R"(,"name":null)") + "," +
                                  R"({"id":"j3","shell":"sh","content":"c","shell":"bash"}])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 5u);
    EXPECT_TRUE((*list)[0].job);
    EXPECT_EQ((*list)[1].error, "invalid type: string \"x\", expected struct BackendPending");
    EXPECT_FALSE((*list)[1].id);
    EXPECT_EQ((*list)[2].error, "missing field `shell`");
    EXPECT_EQ((*list)[2].id, "j2");
    EXPECT_EQ((*list)[3].error, "invalid type: null, expected a string");
    EXPECT_EQ((*list)[4].error, "duplicate field `shell`");
    EXPECT_EQ((*list)[4].id, "j3");
}

TEST(PendingReader, FieldTable) {
    struct Case {
        std::string extra;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {R"(,"timeout_seconds":null)", ""},
        {R"(,"timeout_seconds":0)", ""},
        {R"(,"timeout_seconds":4294967295)", ""},
        {R"(,"timeout_seconds":4294967296)", "invalid value: integer `4294967296`, expected u32"},
        {R"(,"timeout_seconds":-1)", "invalid value: integer `-1`, expected u32"},
        {R"(,"timeout_seconds":30.0)", "invalid type: floating point `30.0`, expected u32"},
        {R"(,"run_as":null)", "invalid type: null, expected a string"},
        {R"(,"env":null)", "invalid type: null, expected a map"},
        {R"(,"env":{"A":1})", "invalid type: integer `1`, expected a string"},
        {R"(,"hash_sha256":false)", "invalid type: boolean `false`, expected a string"},
        {R"(,"extra":{"deep":[1,{"x":null}]},"more":null)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        auto list = api::read_pending("[" + job(c.extra) + "]");
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        if (c.error.empty()) {
            EXPECT_TRUE((*list)[0].job) << (*list)[0].error;
        } else {
            EXPECT_EQ((*list)[0].error, c.error);
        }
    }
    // A repeated env name keeps its last value; missing keys are named in id, shell, content order.
    auto env = api::read_pending("[" + job(R"(,"env":{"A":"1","A":"2"})") + R"(,{"content":"x"}])");
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)[0].job->env.at("A"), "2");
    EXPECT_EQ((*env)[1].error, "missing field `id`");
    // Whole-body failures.
    EXPECT_FALSE(api::read_pending(""));
    EXPECT_EQ(api::read_pending("{}").error(), "invalid type: map, expected a sequence");
    // Nesting is bounded while the body is read (128 levels pass, 129 do not).
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(api::read_pending(nested(128)));
    EXPECT_EQ(api::read_pending(nested(129)).error(), "recursion limit exceeded");
    EXPECT_EQ(api::read_pending(nested(400'000)).error(), "recursion limit exceeded");
    auto empty = api::read_pending("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// A list of mebibytes of small elements (far more values than a command's document may
// hold) is read in one pass, each element still read alone: a closed element once made the
// reader rescan the list, and a list like this one took hours.
TEST(PendingReader, AListOfManySmallElementsIsReadInOnePass) {
    std::string list = "[" + job("");
    std::size_t empties = 0;
    while (list.size() < (std::size_t{2} << 20)) {
        list += ",{}";
        ++empties;
    }
    list += R"(,{"id":"j","shell":"sh","content":"c","shell":"bash"}])";
    auto read = api::read_pending(list);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), empties + 2);
    EXPECT_TRUE(read->front().job);
    EXPECT_EQ((*read)[1].error, "missing field `id`");
    EXPECT_EQ((*read)[empties].error, "missing field `id`");
    EXPECT_EQ(read->back().error, "duplicate field `shell`");
    EXPECT_EQ(read->back().id, "j");
}

api::BackendPending pending(std::string shell, std::string run_as = {}, std::string hash = {}) {
    api::BackendPending p;
    p.id = "id-1";
    p.shell = std::move(shell);
    p.content = "echo a";
    p.run_as = std::move(run_as);
    p.hash_sha256 = std::move(hash);
    return p;
}

TEST(IntoExecSpec, ShellAccountHashAndTimeLimit) {
    const std::pair<const char*, ShellKind> shells[] = {
        {"bash", ShellKind::Bash},       {"SH", ShellKind::Sh},
        {"Python", ShellKind::Python3},  {"python3", ShellKind::Python3},
        {"PowerShell", ShellKind::Pwsh}, {"pwsh", ShellKind::Pwsh}};
    for (const auto& [name, kind] : shells) {
        auto s = api::into_exec_spec(pending(name));
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->shell, kind) << name;
    }
    for (const char* bad : {" bash", "", "zsh", "Cmd"}) {
        auto s = api::into_exec_spec(pending(bad));
        ASSERT_FALSE(s);
        std::string lower = bad;
        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
        EXPECT_EQ(s.error().to_string(), "script error: api: unknown shell '" + lower + "'");
    }
    const std::pair<const char*, const char*> accounts[] = {{"", "veltrane-runner"},
                                                            {"user", "veltrane-runner"},
                                                            {"system", "root"},
                                                            {"System", "System"},
                                                            {"ops", "ops"}};
    for (const auto& [run_as, user] : accounts)
        EXPECT_EQ(api::into_exec_spec(pending("bash", run_as))->target_user, user) << run_as;

    const std::string digest = rmm_base::crypto::sha256_hex("echo a");
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(api::into_exec_spec(pending("bash", "", "  " + upper + " "))->body_sha256, digest);
    {
        rmm_base::log::ScopedCapture capture;
        const std::string wrong(63, 'A');
        EXPECT_EQ(api::into_exec_spec(pending("bash", "", wrong))->body_sha256, digest);
        EXPECT_EQ(api::into_exec_spec(pending("bash", "", std::string(65, 'a')))->body_sha256,
                  digest);
        const auto logs = capture.with_event("script.hash.local_fallback");
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[0].field("exec_id"), "id-1");
    }
    // Not tested for hex here: the policy's comparison refuses it.
    EXPECT_EQ(api::into_exec_spec(pending("bash", "", std::string(64, 'Z')))->body_sha256,
              std::string(64, 'z'));
    auto p = pending("bash");
    EXPECT_EQ(api::into_exec_spec(p)->timeout_secs, 300u);
    p.timeout_seconds = 0;
    EXPECT_EQ(api::into_exec_spec(p)->timeout_secs, 0u);
}

TEST(BackendResult, KeyOrderCutsAndSeconds) {
    rmm_scripts::types::ScriptResult r;
    r.execution_id = "x";
    r.exit_code = 3;
    r.duration_ms = 1999;
    r.timed_out = false;
    EXPECT_EQ(api::backend_result_json(r, "a\n", "", std::nullopt),
              R"({"exitCode":3,"stdout":"a\n","stderr":"","durationSeconds":1,"timeout":false})");
    r.exit_code = -1;
    r.timed_out = true;
    EXPECT_EQ(
        api::backend_result_json(r, "", "e", std::string("boom")),
        R"({"exitCode":-1,"stdout":"","stderr":"e","durationSeconds":1,"errorMessage":"boom","timeout":true})");
    // Cuts count characters, never bytes of one.
    std::string out;
    for (int i = 0; i < 70000; ++i) out += "\xC3\xA9";  // é
    const std::string err(1500, 'e');
    const auto body =
        nlohmann::json::parse(api::backend_result_json(r, out, std::string(65536, 'x'), err));
    EXPECT_EQ(body["stdout"].get<std::string>().size(), 65536u * 2);
    EXPECT_EQ(body["stderr"].get<std::string>().size(), 65536u);
    EXPECT_EQ(body["errorMessage"].get<std::string>(), std::string(1000, 'e'));
}

TEST(ApiUrls, TokenRuleAndSegments) {
    EXPECT_TRUE(rmm_base::http::may_send_token("https://cp.example/api/v2"));
    EXPECT_TRUE(rmm_base::http::may_send_token("http://127.0.0.1:8080/api"));
    EXPECT_TRUE(rmm_base::http::may_send_token("http://localhost/api"));
    EXPECT_TRUE(rmm_base::http::may_send_token("http://[::1]:9/api"));
    EXPECT_FALSE(rmm_base::http::may_send_token("http://cp.example/api"));
    EXPECT_FALSE(rmm_base::http::may_send_token("http://10.0.0.1/api"));
    EXPECT_FALSE(rmm_base::http::may_send_token("ftp://127.0.0.1/"));
    EXPECT_FALSE(rmm_base::http::may_send_token("not a url"));
    EXPECT_EQ(rmm_base::http::encode_path_segment("a-b_c.d~9"), "a-b_c.d~9");
    EXPECT_EQ(rmm_base::http::encode_path_segment("../x y/%"), "..%2Fx%20y%2F%25");
    // Plain http to another host is built as asked (the warning is the poll tests'); a text
    // that is no URL is built too, and fails each request (the service tests).
    EXPECT_TRUE(api::ApiClient::create("http://cp.example/api", nullptr));
    EXPECT_TRUE(api::ApiClient::create("not a url", nullptr));
}

}  // namespace
