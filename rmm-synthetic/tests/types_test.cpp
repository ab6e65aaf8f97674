#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rmm_synthetic/types.hpp"

namespace {

using namespace rmm_synthetic::types;

CheckDef def_of(CheckType type, const char* config_json) {
    CheckDef d;
    d.id = "c1";
    d.name = "check";
    d.type = type;
    d.config = Json::parse(config_json);
    return d;
}

std::string error_of(CheckType type, const char* config_json) {
    auto r = parse_check(def_of(type, config_json));
    return r ? std::string("<ok>") : r.error();
}

TEST(Decode, DefaultsAndStrictness) {
    auto r = decode_checks_response(
        R"({"checks":[{"id":"a","name":"A","type":"http","extra":1}],"other":true})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->checks.size(), 1u);
    EXPECT_EQ(r->checks[0].interval_seconds, 60u);
    EXPECT_TRUE(r->checks[0].enabled);
    EXPECT_TRUE(r->checks[0].config.is_null());
    EXPECT_EQ(r->config_hash, "");
    EXPECT_EQ(parse_check(r->checks[0]).error(), "config must be an object");

    auto empty = decode_checks_response("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->checks.empty());

    const std::vector<const char*> bad = {
        R"({"checks":[{"id":"a","name":"A","type":"smtp"}]})",
        R"({"checks":[{"id":"a","type":"http"}]})",
        R"({"checks":[{"id":"a","name":"A","type":"http","enabled":"true"}]})",
        R"({"checks":[{"id":"a","name":"A","type":"http","intervalSeconds":-1}]})",
        R"({"checks":[{"id":"a","name":"A","type":"http","intervalSeconds":60.0}]})",
        R"({"checks":[{"id":"a","name":"A","type":"http","intervalSeconds":null}]})",
        R"({"checks":[{"id":"a","name":"A","type":"http","intervalSeconds":4294967296}]})",
        R"({"checks":[{"id":"a","id":"b","name":"A","type":"http"}]})",
        R"({"configHash":"x","configHash":"y"})",
        R"({"checks":{}})",
        R"([])",
        "not json",
    };
    for (const char* body : bad) EXPECT_FALSE(decode_checks_response(body)) << body;
    auto max = decode_checks_response(
        R"({"checks":[{"id":"a","name":"A","type":"tcp_port","intervalSeconds":4294967295,"enabled":false,"config":{"port":1}}],"configHash":"h"})");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->checks[0].interval_seconds, 4294967295u);
    EXPECT_FALSE(max->checks[0].enabled);
    EXPECT_EQ(max->config_hash, "h");
}

TEST(ParseCheck, ValidationMessages) {
    struct Case {
        CheckType type;
        const char* config;
        const char* error;
    };
    const std::string host253(253, 'a');
    const std::string host254(254, 'a');
    const std::string long_url = "http://example.com/" + std::string(2049 - 19, 'x');
    const std::string cfg253 = R"({"port":80,"host":")" + host253 + "\"}";
    const std::string cfg254 = R"({"port":80,"host":")" + host254 + "\"}";
    const std::string cfg_long = R"({"url":")" + long_url + "\"}";
    const std::string pattern201 = R"({"pattern":")" + std::string(201, 'p') + "\"}";
    std::string pattern200_2b = R"({"pattern":")";
    for (int i = 0; i < 200; ++i) pattern200_2b += "\xc3\xa9";
    pattern200_2b += "\"}";
    const std::vector<Case> cases = {
        {CheckType::TcpPort, "[]", "config must be an object"},
        {CheckType::TcpPort, "{}", "port required"},
        {CheckType::TcpPort, R"({"port":"443"})", "port required"},
        {CheckType::TcpPort, R"({"port":443.5})", "port required"},
        {CheckType::TcpPort, R"({"port":443.0})", "port required"},
        {CheckType::TcpPort, R"({"port":-1})", "port required"},
        {CheckType::TcpPort, R"({"port":null})", "port required"},
        {CheckType::TcpPort, R"({"port":0})", "port out of range (1-65535)"},
        {CheckType::TcpPort, R"({"port":65536})", "port out of range (1-65535)"},
        {CheckType::TcpPort, R"({"port":80,"host":"   "})", "invalid host"},
        {CheckType::TcpPort, cfg253.c_str(), "<ok>"},
        {CheckType::TcpPort, cfg254.c_str(), "invalid host"},
        {CheckType::TcpPort, R"({"port":80,"host":"10.1.2.3"})",
         "host 10.1.2.3 is a blocked internal address"},
        {CheckType::Http, R"({})", "url required"},
        {CheckType::Http, R"({"url":"HTTP://example.com"})", "url must be http(s)"},
        {CheckType::Http, R"({"url":"ftp://example.com"})", "url must be http(s)"},
        {CheckType::Http, R"({"url":"http"})", "url must be http(s)"},
        {CheckType::Http, R"({"url":"http://"})", "url has no host"},
        {CheckType::Http, R"({"url":"https://"})", "url has no host"},
        {CheckType::Http, cfg_long.c_str(), "url too long"},
        {CheckType::Http, R"({"url":"http://169.254.169.254/latest"})",
         "host 169.254.169.254 is a blocked internal address"},
        {CheckType::Http, R"({"url":"http://[fe80::1]:8080/"})",
         "host fe80::1 is a blocked internal address"},
        {CheckType::Http, R"({"url":"  http://example.com/  "})", "<ok>"},
        {CheckType::Process, R"({})", "pattern must be 1..200 chars"},
        {CheckType::Process, R"({"pattern":"   "})", "pattern must be 1..200 chars"},
        {CheckType::Process, pattern201.c_str(), "pattern must be 1..200 chars"},
        {CheckType::Process, pattern200_2b.c_str(), "<ok>"},
        {CheckType::LogPattern, R"({"regex":"x"})", "path required"},
        {CheckType::LogPattern, R"({"path":"/var/log/../etc/shadow","regex":"x"})",
         "log path must not contain .."},
        {CheckType::LogPattern, R"({"path":"/var/logs/app.log","regex":"x"})",
         "log path must be a file under /var/log/"},
        {CheckType::LogPattern, R"({"path":"var/log/app.log","regex":"x"})",
         "log path must be a file under /var/log/"},
        {CheckType::LogPattern, R"({"path":"/var/log/","regex":"x"})",
         "log path must be a file under /var/log/"},
        {CheckType::LogPattern, R"({"path":"/var/log/app..1.log","regex":"x"})", "<ok>"},
        {CheckType::LogPattern, R"({"path":"/var/log/syslog"})", "regex required"},
        {CheckType::LogPattern, R"({"path":"/var/log/syslog","regex":""})",
         "regex must be 1..200 chars"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.type, c.config), c.error) << c.config;
    EXPECT_TRUE(error_of(CheckType::LogPattern, R"({"path":"/var/log/syslog","regex":"(a"})")
                    .starts_with("invalid regex: "));
    // Beyond the compiled-size limit; a large program that fits passes.
    EXPECT_EQ(error_of(CheckType::LogPattern, R"({"path":"/var/log/syslog","regex":"\\pL{1000}"})"),
              "invalid regex: pattern too large - compile failed");
    EXPECT_EQ(
        error_of(CheckType::LogPattern, R"({"path":"/var/log/syslog","regex":"[a-z]{1000}"})"),
        "<ok>");
}

TEST(ParseCheck, ValuesTakenFromConfig) {
    auto tcp = parse_check(def_of(CheckType::TcpPort, R"({"port":22,"host":5,"timeoutMs":50})"));
    ASSERT_TRUE(tcp);
    const auto& t = std::get<TcpPortCheck>(*tcp);
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.port, 22);
    EXPECT_EQ(t.timeout_ms, 100u);

    auto http = parse_check(def_of(
        CheckType::Http,
        R"({"url":" http://example.com/x ","expectedStatus":[200,"201",99,600,204.5,301,200],"mustContain":"   ","followRedirects":"false"})"));
    ASSERT_TRUE(http);
    const auto& h = std::get<HttpCheck>(*http);
    EXPECT_EQ(h.url, "http://example.com/x");
    EXPECT_EQ(h.expected_status, (std::vector<std::uint16_t>{200, 301, 200}));
    EXPECT_FALSE(h.must_contain);
    EXPECT_TRUE(h.follow_redirects);
    EXPECT_EQ(h.timeout_ms, 5000u);
    auto single = parse_check(
        def_of(CheckType::Http,
               R"({"url":"http://example.com","expectedStatus":200,"mustContain":" ok "})"));
    EXPECT_TRUE(std::get<HttpCheck>(*single).expected_status.empty());
    EXPECT_EQ(std::get<HttpCheck>(*single).must_contain, "ok");

    struct Limit {
        const char* value;
        std::uint64_t want;
    };
    for (const Limit& l : std::vector<Limit>{{"50", 100},
                                             {"100", 100},
                                             {"101", 101},
                                             {"20000", 10000},
                                             {"-5", 3000},
                                             {"\"500\"", 3000},
                                             {"null", 3000},
                                             {"500.0", 3000}}) {
        const std::string cfg = std::string(R"({"port":1,"timeoutMs":)") + l.value + "}";
        auto p = parse_check(def_of(CheckType::TcpPort, cfg.c_str()));
        EXPECT_EQ(std::get<TcpPortCheck>(*p).timeout_ms, l.want) << l.value;
    }
    for (const auto& [v, want] : std::vector<std::pair<const char*, std::uint32_t>>{
             {"0", 1}, {"5000", 1000}, {"-1", 1}, {"7", 7}, {"2.5", 1}}) {
        const std::string cfg = std::string(R"({"pattern":"nginx","minCount":)") + v + "}";
        auto p = parse_check(def_of(CheckType::Process, cfg.c_str()));
        EXPECT_EQ(std::get<ProcessCheck>(*p).min_count, want) << v;
    }
    auto log = parse_check(
        def_of(CheckType::LogPattern, R"({"path":"  /var/log/syslog ","regex":" error"})"));
    ASSERT_TRUE(log);
    EXPECT_EQ(std::get<LogPatternCheck>(*log).path, "/var/log/syslog");
    EXPECT_EQ(std::get<LogPatternCheck>(*log).regex, " error");
}

TEST(Result, JsonKeysAndTruncation) {
    CheckResult r;
    r.id = "i";
    r.name = "n";
    r.type = CheckType::LogPattern;
    r.status = CheckStatus::Fail;
    r.detail = "d";
    r.consecutive_failures = 2;
    r.last_run_at = 1700000000;
    EXPECT_EQ(
        to_json(r).dump(),
        R"({"consecutiveFailures":2,"detail":"d","id":"i","lastRunAt":1700000000,"name":"n","status":"fail","type":"log_pattern"})");
    r.latency_ms = 12;
    r.detail.reset();
    EXPECT_EQ(to_json(r)["latencyMs"], 12);
    EXPECT_FALSE(to_json(r).contains("detail"));

    std::string three_hundred;
    for (int i = 0; i < 300; ++i) three_hundred += "\xe2\x82\xac";
    EXPECT_EQ(truncate_chars(three_hundred, 200).size(), 600u);
    EXPECT_EQ(truncate_chars("0123456789", 200), "0123456789");
}

TEST(JsonSame, RepresentationMatters) {
    EXPECT_FALSE(json_same(Json::parse("1"), Json::parse("1.0")));
    EXPECT_TRUE(
        json_same(Json::parse(R"({"a":1,"b":[1,"x"]})"), Json::parse(R"({"b":[1,"x"],"a":1})")));
    EXPECT_FALSE(json_same(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})")));
    EXPECT_FALSE(json_same(Json::parse("[1,2]"), Json::parse("[2,1]")));
    EXPECT_TRUE(json_same(Json(), Json()));
}

}  // namespace
