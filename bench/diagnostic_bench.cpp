// Diagnostic bundles and compliance scans against reference tools in the same run:
//  - archive and checksum of a bundle's 13 members (a 100,000-line journal among them)
//    against `tar -czf` plus `sha256sum` of the same files; the redaction throughput, and
//    the line-by-line redaction of a file that does not parse as its blank lines grow, and
//    hostile shapes (names the rules rewrite alike, deep nesting, labels, key blocks and open
//    quotes before JSON texts, an own file's changed keys, matches that start in JSON strings
//    and would run on past them, strings the rules change that are full of escapes, logged JSON
//    texts held in a string whose inner strings the rules change, escaped passwords in such texts
//    judged as strings) at n and 4n;
//  - a compliance scan against lynis run alone, in alternating rounds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rmm_base/json.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_compliance/runner.hpp>
#include <rmm_diagnostic/bundle.hpp>
#include <rmm_diagnostic/own_files.hpp>
#include <rmm_diagnostic/redaction.hpp>
#include <rmm_diagnostic/settings_keys.hpp>

namespace fs = std::filesystem;
namespace rd = rmm_diagnostic;

namespace {

fs::path temp_dir(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

std::string journal_text(std::size_t lines) {
    std::string out;
    out.reserve(lines * 130);
    for (std::size_t i = 0; i < lines; ++i) {
        out += "2026-12-14T10:";
        out += std::to_string(10 + i % 50);
        out +=
            ":00+0000 host veltrane-agent-server[4242]: {\"event\":\"telemetry.report.sent\","
            "\"seq\":";
        out += std::to_string(i);
        out += ",\"bytes\":";
        out += std::to_string(1000 + i % 977);
        out += "}\n";
    }
    return out;
}

std::vector<rd::types::BundleEntry> members() {
    static const char* const names[] = {
        "journal/agent-server.log", "config/config.yaml",      "config/policy.yaml",
        "identity/identity.json",   "cache/telemetry.jsonl",   "alerts/recent.jsonl",
        "sysinfo/uname.txt",        "sysinfo/lsb_release.txt", "sysinfo/free-h.txt",
        "sysinfo/df-h.txt",         "sysinfo/ss-tlnp.txt",     "sysinfo/systemctl-failed.txt",
        "sysinfo/dmesg-tail500.txt"};
    std::vector<rd::types::BundleEntry> out;
    for (const char* n : names) out.push_back({n, std::string(2000, 'x') + "\n"});
    out[0].data = journal_text(100000);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_ArchiveAgainstTarAndSha256sum(benchmark::State& state) {
    const auto entries = members();
    const fs::path dir = temp_dir("diag-bench");
    const fs::path src = dir / "src";
    for (const auto& e : entries) {
        fs::create_directories((src / e.path).parent_path());
        std::ofstream(src / e.path, std::ios::binary) << e.data;
    }
    rd::types::BundleSpec spec;
    spec.output_dir = (dir / "out").string();
    double ours = 0, reference = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        auto r = rd::bundle::build_archive(entries, spec);
        ours += seconds_since(t);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        bytes += static_cast<std::int64_t>(r->size_bytes);
        fs::remove(r->path);
        t = std::chrono::steady_clock::now();
        const std::string cmd = "cd '" + src.string() + "' && tar -czf '" +
                                (dir / "ref.tar.gz").string() +
                                "' journal config identity cache alerts sysinfo && sha256sum '" +
                                (dir / "ref.tar.gz").string() + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
        reference += seconds_since(t);
    }
    state.counters["agent_s"] = ours / static_cast<double>(state.iterations());
    state.counters["tar_sha256sum_s"] = reference / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
    state.counters["bundle_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_ArchiveAgainstTarAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RedactJournal(benchmark::State& state) {
    auto p = rd::redaction::RedactionPipeline::default_pipeline();
    const std::string text = journal_text(100000);
    for (auto _ : state) {
        auto out = p->apply(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactJournal)->Unit(benchmark::kMillisecond);

// A configuration file that does not parse, redacted line by line: a block value followed by
// a run of N blank lines, then more of the value and a setting.
void BM_RedactUnparsedBlankRun(benchmark::State& state) {
    const auto blanks = static_cast<std::size_t>(state.range(0));
    std::string text = "broken: a: b\nsecret_key: |\n  line-one\n";
    text.append(blanks, '\n');
    text += "  line-two\nlog_level: info\n";
    const rd::redaction::OwnFile config{rd::redaction::kConfigReadableKeys};
    for (auto _ : state) {
        auto out = rd::redaction::redact_value_lines(text, config);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactUnparsedBlankRun)
    ->Unit(benchmark::kMillisecond)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(160000)
    ->Arg(8 * 1024 * 1024 - 64);  // the largest file collected

// Hostile shapes for the redaction, each at n and 4n, so that the output shows whether the time
// grows with the text's length alone: member names the rules rewrite alike (numbered apart within
// their object), objects and arrays nested deep, and the free-text forms that take a JSON text
// whole (a secret label before it, a private-key block around it, a quoted value left open before
// it), and many strings each holding the start of a match that, over the raw text, would run on to
// the next blank or to the end of the text (labels with no blank after them, a private-key header
// without its END line). `kept_secret` is 1 when the text's first secret is still in the output.
enum class Hostile {
    kJwtNames,           // {"eyJ….eyJ….sig1":1, …}: every name a different JWT
    kBearerNames,        // {"Bearer t1":1, …}: every name becomes "Bearer <REDACTED>"
    kPlainNames,         // {"n1":1, …}: no rule changes a name
    kPlainLongNames,     // the same with names as long as the JWT names
    kJwtNamesRecord,     // the same three objects as one journal record
    kBearerNamesRecord,  //
    kPlainNamesRecord,   //
    kPlainLongNamesRecord,
    kNestedBearerNames,  // {"Bearer t1":{"Bearer t2":{…{"Bearer tN":1}…}}}: a secret key's
                         // value goes whole, so only the outer object is read
    kNestedJwtNames,     // {"eyJ….sig1":{"eyJ….sig2":{…}}}: every object read, a name changed
    kNestedArrays,       // [[[…]]]
    kNestedArraysLabel,  // bootstrap_token: [[[…]]]
    kJournalRecords,     // typical records, some with a secret in a string
    kLabelsBeforeJson,   // api_token: {"k":"X1"}, Bearer {"t":"X2"}, …
    kKeyBlocksAroundJson,
    kOpenQuotesBeforeJson,
    kOwnYamlChangedKeys,  // config.yaml: token=a1: 1, …, each key becoming "token=<REDACTED>"
    kApiKeysRecord,       // {"seq":"J1","a":["X-API-Key:k0","X-API-Key:k1",…]} as one journal
                          // record: no blank anywhere, so each label's `\S+` runs to the end
    kApiKeysDocument,     // the same object as the whole text
    kBootstrapTokens,     // {"k0":"bootstrap_token=v0","k1":"bootstrap_token=v1",…}
    kKeyHeaderRecords,    // journal records {"level":"warn","msg":"key file rejected: -----BEGIN
                          // RSA PRIVATE KEY-----","attempt":N}: a header without its END line
    kKeyHeaderArray,      // ["-----BEGIN RSA PRIVATE KEY-----",…] as the whole text
    // Strings a rule changes, full of escapes: {"m":"Bearer tk1 caf\udce9 ok caf\udce9 ok …"}
    // (lone surrogate escapes in one string); journal records {"rid":N,"msg":"Bearer tokN
    // \"caf\u00e9\"\n…"} (many strings); {"m":"Bearer x\npassword: pw1\npassword: pw2…"} (one
    // string whose decoded text is many lines a rule takes).
    kLoneSurrogatesString,
    kEscapedChangedBodies,
    kDecodedPasswordLines,
    // A JSON text held in one string, as a logger writes an array of request records:
    // {"msg":"[{\"url\":\"/v1/x\",\"header\":\"Authorization: Bearer t0\"},…]"}, each token's
    // match running on out of its inner string; the same records with the token ended by a blank
    // inside its string (the inner structure intact) and a " pwd=N" value beside it; and
    // {"msg":"{\"h\":\"Bearer x\",\"a\":[{\"t\":\"eyJ….sig0\"},…]}"}, where the first match
    // takes the rest of the string and the inner text's strings hold JWTs.
    kBearerRequestsInString,
    kPasswordRequestsInString,
    kJwtMembersAfterBearer,
    // An array of strings each holding a record as a default-ASCII serializer writes it, a config
    // text's password in escapes beside a bearer token whose match runs out of its string:
    // ["{\"n\":\"config:\\npassword: \\u043f…\",\"o\":\"Bearer x\"}",…], each held text
    // judged as a string, every escape of the password going whole.
    kEscapedPasswordsBesideBearer,
};

constexpr std::string_view kJournalPrefix =
    "2026-12-17T10:00:00+0000 host veltrane-agent-server[42]: ";

enum class NameForm { kJwt, kBearer, kPlain, kPlainLong };

// A member name of the form, quoted, distinct for each i.
std::string name_literal(NameForm form, std::size_t i) {
    switch (form) {
        case NameForm::kJwt:
            return "\"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudCJ9.sig" + std::to_string(i) + "\"";
        case NameForm::kBearer:
            return "\"Bearer t" + std::to_string(i) + "\"";
        case NameForm::kPlainLong:
            return "\"plain-member-name-as-long-as-the-other-names" + std::to_string(i) + "\"";
        case NameForm::kPlain:
            break;
    }
    return "\"n" + std::to_string(i) + "\"";
}

// `open`, then `item(i)` for `count` values of i from `first`, with commas between, then `close`.
template <class Item>
std::string comma_list(std::string_view open, std::size_t first, std::size_t count, Item item,
                       std::string_view close) {
    std::string out(open);
    for (std::size_t i = first; i < first + count; ++i) {
        if (i > first) out += ',';
        out += item(i);
    }
    out += close;
    return out;
}

std::string names_object(NameForm form, std::size_t names) {
    return comma_list(
        "{", 1, names,
        [form](std::size_t i) { return name_literal(form, i) + ":" + std::to_string(i % 100); },
        "}");
}

// Objects nested `depth` deep, each with one member: {"name1":{"name2":{…{"nameN":1}…}}}.
std::string nested_names(NameForm form, std::size_t depth) {
    std::string out = "{";
    for (std::size_t i = 1; i <= depth; ++i)
        out += name_literal(form, i) + (i < depth ? ":{" : ":1");
    return out + std::string(depth, '}');
}

std::string journal_record(std::string_view json) {
    std::string out(kJournalPrefix);
    out += json;
    return out + "\n";
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string agent_records(std::size_t lines) {
    std::string out;
    out.reserve(lines * 140);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string n = std::to_string(i);
        out += kJournalPrefix;
        switch (i % 5) {
            case 0:
                out += "{\"event\":\"telemetry.report.sent\",\"seq\":" + n + ",\"bytes\":1234}";
                break;
            case 1:
                out += "{\"event\":\"command.received\",\"id\":\"cmd-" + n +
                       "\",\"h\":\"Authorization: Bearer abc" + n + "\"}";
                break;
            case 2:
                out += "heartbeat sent in 12 ms (seq " + n + ")";
                break;
            case 3:
                out +=
                    "{\"level\":\"warn\",\"event\":\"upload.failed\",\"error\":\"url "
                    "https://x.example/u?token=abc" +
                    n + "&a=1 refused\"}";
                break;
            case 4:
                out +=
                    "{\"event\":\"nats.connected\",\"server\":\"nats://10.0.0.1:4222\","
                    "\"rtt_ms\":" +
                    std::to_string(i % 40) + "}";
                break;
        }
        out += '\n';
    }
    return out;
}

std::string labels_before_json(std::size_t lines) {
    static const char* const labels[] = {"api_token: {\"k\":\"X", "Bearer {\"t\":\"X",
                                         "password: {\"v\":\"X", "client_secret={\"s\":\"X",
                                         "Authorization: Bearer {\"a\":\"X"};
    std::string out;
    for (std::size_t i = 0; i < lines; ++i)
        out += labels[i % std::size(labels)] + std::to_string(i + 1) + "\"}\n";
    return out;
}

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

std::string open_quotes_before_json(std::size_t times) {
    std::string out;
    for (std::size_t i = 1; i <= times; ++i)
        out += "password: \"p-" + std::to_string(i) + "\n{\"x\":\"y\"}\nafter\n";
    return out;
}

// {"seq":"J1","a":["X-API-Key:k0",…]} with `items` strings.
std::string api_keys_object(std::size_t items) {
    return comma_list(
        "{\"seq\":\"J1\",\"a\":[", 0, items,
        [](std::size_t i) { return "\"X-API-Key:k" + std::to_string(i) + "\""; }, "]}");
}

std::string bootstrap_tokens_object(std::size_t names) {
    return comma_list(
        "{", 0, names,
        [](std::size_t i) {
            const std::string n = std::to_string(i);
            return "\"k" + n + "\":\"bootstrap_token=v" + n + "\"";
        },
        "}");
}

constexpr std::string_view kKeyHeader = "-----BEGIN RSA PRIVATE KEY-----";

std::string key_header_records(std::size_t records) {
    std::string out;
    for (std::size_t i = 1; i <= records; ++i)
        out += journal_record(
            "{\"level\":\"warn\",\"msg\":\"key file rejected: " + std::string(kKeyHeader) +
            "\",\"attempt\":" + std::to_string(i) + "}");
    return out;
}

std::string key_header_array(std::size_t items) {
    const std::string quoted = "\"" + std::string(kKeyHeader) + "\"";
    return comma_list(
        "[", 0, items, [&quoted](std::size_t) { return quoted; }, "]");
}

// {"m":"Bearer tk1 caf\udce9 ok …"} with `words` words holding a lone surrogate escape.
std::string lone_surrogates_string(std::size_t words) {
    return "{\"m\":\"Bearer tk1" + repeated(R"( caf\udce9 ok)", words) + "\"}";
}

std::string escaped_changed_bodies(std::size_t records) {
    const std::string escapes = repeated(R"(\"caf\u00e9\"\n\tline \"t\u00e9\"\r\n)", 8);
    std::string out;
    for (std::size_t i = 1; i <= records; ++i) {
        const std::string n = std::to_string(i);
        out +=
            journal_record("{\"rid\":" + n + ",\"msg\":\"Bearer tok" + n + " " + escapes + "\"}");
    }
    return out;
}

std::string decoded_password_lines(std::size_t lines) {
    std::string out = "{\"m\":\"Bearer x";
    for (std::size_t i = 1; i <= lines; ++i) out += R"(\npassword: pw)" + std::to_string(i);
    return out + "\"}";
}

// {"msg":"…"} holding `json` in its one string.
std::string logged_json(std::string_view json) {
    std::string out = "{\"msg\":";
    rmm_base::json::append_string(out, json);
    return out + "}";
}

// [{"url":"/v1/x","header":"Authorization: Bearer t0"},…] with `records` records, or with
// `{"url":"/v1/x","header":"Bearer t0 ok","note":"retry pwd=0"}` for `passwords`.
std::string request_records(std::size_t records, bool passwords) {
    return comma_list(
        "[", 0, records,
        [passwords](std::size_t i) {
            const std::string n = std::to_string(i);
            return passwords
                       ? "{\"url\":\"/v1/x\",\"header\":\"Bearer t" + n +
                             " ok\",\"note\":\"retry pwd=" + n + "\"}"
                       : "{\"url\":\"/v1/x\",\"header\":\"Authorization: Bearer t" + n + "\"}";
        },
        "]");
}

// {"h":"Bearer x","a":[{"t":"eyJ….sig0"},…]} with `members` JWT-valued members.
std::string jwt_members_after_bearer(std::size_t members) {
    return comma_list(
        "{\"h\":\"Bearer x\",\"a\":[", 0, members,
        [](std::size_t i) { return "{\"t\":" + name_literal(NameForm::kJwt, i) + "}"; }, "]}");
}

// `records` strings, each holding a record whose config text has an escaped password beside a
// bearer token.
std::string escaped_passwords_beside_bearer(std::size_t records) {
    return comma_list(
        "[", 0, records,
        [](std::size_t i) {
            std::string out;
            rmm_base::json::append_string(out, R"({"n":"config:\npassword: \u043f\u0430)" +
                                                   std::to_string(i) +
                                                   R"(\u0440\ud83d\ude00","o":"Bearer x"})");
            return out;
        },
        "]");
}

std::string own_yaml_changed_keys(std::size_t keys) {
    std::string out;
    for (std::size_t i = 1; i <= keys; ++i) out += "token=a" + std::to_string(i) + ": 1\n";
    return out;
}

// The text of a shape at size n, and the first secret it holds (empty: none).
std::pair<std::string, std::string> hostile_text(Hostile shape, std::size_t n) {
    switch (shape) {
        case Hostile::kJwtNames:
            return {names_object(NameForm::kJwt, n), "sig1\""};
        case Hostile::kBearerNames:
            return {names_object(NameForm::kBearer, n), "t1\""};
        case Hostile::kPlainNames:
            return {names_object(NameForm::kPlain, n), ""};
        case Hostile::kPlainLongNames:
            return {names_object(NameForm::kPlainLong, n), ""};
        case Hostile::kJwtNamesRecord:
            return {journal_record(names_object(NameForm::kJwt, n)), "sig1\""};
        case Hostile::kBearerNamesRecord:
            return {journal_record(names_object(NameForm::kBearer, n)), "t1\""};
        case Hostile::kPlainNamesRecord:
            return {journal_record(names_object(NameForm::kPlain, n)), ""};
        case Hostile::kPlainLongNamesRecord:
            return {journal_record(names_object(NameForm::kPlainLong, n)), ""};
        case Hostile::kNestedBearerNames:
            return {nested_names(NameForm::kBearer, n), "t1\""};
        case Hostile::kNestedJwtNames:
            return {nested_names(NameForm::kJwt, n), "sig1\""};
        case Hostile::kNestedArrays:
            return {nested_arrays(n), ""};
        case Hostile::kNestedArraysLabel:
            return {"bootstrap_token: " + nested_arrays(n), "[]"};
        case Hostile::kJournalRecords:
            return {agent_records(n), "abc1\""};
        case Hostile::kLabelsBeforeJson:
            return {labels_before_json(n), "X1\""};
        case Hostile::kKeyBlocksAroundJson:
            return {repeated("-----BEGIN RSA PRIVATE KEY-----\nMIIab\n{\"event\":\"x\"}\nMIIcd\n"
                             "-----END RSA PRIVATE KEY-----\n",
                             n),
                    "MIIab"};
        case Hostile::kOpenQuotesBeforeJson:
            return {open_quotes_before_json(n), "p-1\n"};
        case Hostile::kOwnYamlChangedKeys:
            return {own_yaml_changed_keys(n), "token=a1:"};
        case Hostile::kApiKeysRecord:
            return {journal_record(api_keys_object(n)), "k0\""};
        case Hostile::kApiKeysDocument:
            return {api_keys_object(n), "k0\""};
        case Hostile::kBootstrapTokens:
            return {bootstrap_tokens_object(n), "=v0\""};
        case Hostile::kKeyHeaderRecords:
            return {key_header_records(n), ""};
        case Hostile::kKeyHeaderArray:
            return {key_header_array(n), ""};
        case Hostile::kLoneSurrogatesString:
            return {lone_surrogates_string(n), "tk1"};
        case Hostile::kEscapedChangedBodies:
            return {escaped_changed_bodies(n), "tok1 "};
        case Hostile::kDecodedPasswordLines:
            return {decoded_password_lines(n), "pw1\\"};
        case Hostile::kBearerRequestsInString:
            return {logged_json(request_records(n, false)), "t0\\\""};
        case Hostile::kPasswordRequestsInString:
            return {logged_json(request_records(n, true)), "t0 "};
        case Hostile::kJwtMembersAfterBearer:
            return {logged_json(jwt_members_after_bearer(n)), "sig0\\\""};
        case Hostile::kEscapedPasswordsBesideBearer:
            return {escaped_passwords_beside_bearer(n), "u0430"};
    }
    return {};
}

void BM_RedactHostileShape(benchmark::State& state, Hostile shape) {
    auto p = rd::redaction::RedactionPipeline::default_pipeline();
    if (!p) {
        state.SkipWithError(p.error().to_string().c_str());
        return;
    }
    const auto [text, secret] = hostile_text(shape, static_cast<std::size_t>(state.range(0)));
    // An own file passes its structure, then what stays readable passes the rules.
    const rd::redaction::OwnFile config{rd::redaction::kConfigReadableKeys};
    const rd::redaction::KeptText rules = [&p](std::string_view kept) { return p->apply(kept); };
    std::string out;
    for (auto _ : state) {
        out = shape == Hostile::kOwnYamlChangedKeys
                  ? rd::redaction::redact_own_yaml(text, config, rules)
                  : p->apply(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["kept_secret"] =
        !secret.empty() && out.find(secret) != std::string::npos ? 1 : 0;
}

// No fixed iteration count: a case slower than the minimum time (half a second) runs once, so
// that a commit on which a shape is quadratic still finishes.
BENCHMARK_CAPTURE(BM_RedactHostileShape, jwt_names_object, Hostile::kJwtNames)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, bearer_names_object, Hostile::kBearerNames)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, plain_names_object, Hostile::kPlainNames)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, plain_long_names_object, Hostile::kPlainLongNames)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, jwt_names_record, Hostile::kJwtNamesRecord)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, bearer_names_record, Hostile::kBearerNamesRecord)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, plain_names_record, Hostile::kPlainNamesRecord)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, plain_long_names_record, Hostile::kPlainLongNamesRecord)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, nested_bearer_names, Hostile::kNestedBearerNames)
    ->Unit(benchmark::kMillisecond)
    ->Arg(4000)
    ->Arg(16000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, nested_jwt_names, Hostile::kNestedJwtNames)
    ->Unit(benchmark::kMillisecond)
    ->Arg(4000)
    ->Arg(16000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, nested_arrays, Hostile::kNestedArrays)
    ->Unit(benchmark::kMillisecond)
    ->Arg(125000)
    ->Arg(500000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, nested_arrays_after_label, Hostile::kNestedArraysLabel)
    ->Unit(benchmark::kMillisecond)
    ->Arg(125000)
    ->Arg(500000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, journal_records, Hostile::kJournalRecords)
    ->Unit(benchmark::kMillisecond)
    ->Arg(25000)
    ->Arg(100000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, labels_before_json, Hostile::kLabelsBeforeJson)
    ->Unit(benchmark::kMillisecond)
    ->Arg(25000)
    ->Arg(100000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, key_blocks_around_json, Hostile::kKeyBlocksAroundJson)
    ->Unit(benchmark::kMillisecond)
    ->Arg(25000)
    ->Arg(100000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, open_quotes_before_json, Hostile::kOpenQuotesBeforeJson)
    ->Unit(benchmark::kMillisecond)
    ->Arg(25000)
    ->Arg(100000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, own_yaml_changed_keys, Hostile::kOwnYamlChangedKeys)
    ->Unit(benchmark::kMillisecond)
    ->Arg(8000)
    ->Arg(32000);
// Sizes at which a search that reads the rest of the text again for every match still finishes.
BENCHMARK_CAPTURE(BM_RedactHostileShape, api_keys_run_on_record, Hostile::kApiKeysRecord)
    ->Unit(benchmark::kMillisecond)
    ->Arg(1000)
    ->Arg(4000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, api_keys_run_on_document, Hostile::kApiKeysDocument)
    ->Unit(benchmark::kMillisecond)
    ->Arg(1000)
    ->Arg(4000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, bootstrap_tokens_object, Hostile::kBootstrapTokens)
    ->Unit(benchmark::kMillisecond)
    ->Arg(1000)
    ->Arg(4000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, key_header_records, Hostile::kKeyHeaderRecords)
    ->Unit(benchmark::kMillisecond)
    ->Arg(1000)
    ->Arg(4000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, key_header_array, Hostile::kKeyHeaderArray)
    ->Unit(benchmark::kMillisecond)
    ->Arg(2000)
    ->Arg(8000);
// Strings the rules change, full of escapes, about 8 MB at 4n.
BENCHMARK_CAPTURE(BM_RedactHostileShape, lone_surrogates_one_string, Hostile::kLoneSurrogatesString)
    ->Unit(benchmark::kMillisecond)
    ->Arg(160000)
    ->Arg(640000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, escaped_changed_bodies, Hostile::kEscapedChangedBodies)
    ->Unit(benchmark::kMillisecond)
    ->Arg(5000)
    ->Arg(20000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, decoded_password_lines, Hostile::kDecodedPasswordLines)
    ->Unit(benchmark::kMillisecond)
    ->Arg(110000)
    ->Arg(440000);
// JSON texts held in one string, whose inner strings the rules change: about 1.2 MB at n.
BENCHMARK_CAPTURE(BM_RedactHostileShape, bearer_requests_in_string,
                  Hostile::kBearerRequestsInString)
    ->Unit(benchmark::kMillisecond)
    ->Arg(20000)
    ->Arg(80000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, password_requests_in_string,
                  Hostile::kPasswordRequestsInString)
    ->Unit(benchmark::kMillisecond)
    ->Arg(20000)
    ->Arg(80000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, jwt_members_after_bearer, Hostile::kJwtMembersAfterBearer)
    ->Unit(benchmark::kMillisecond)
    ->Arg(20000)
    ->Arg(80000);
BENCHMARK_CAPTURE(BM_RedactHostileShape, escaped_passwords_beside_bearer,
                  Hostile::kEscapedPasswordsBesideBearer)
    ->Unit(benchmark::kMillisecond)
    ->Arg(5000)
    ->Arg(20000);

// Each round runs lynis alone and one scan through the runner (progress parsed, report read
// and normalised), in alternating order.
void BM_ScanAgainstLynisAlone(benchmark::State& state) {
    const fs::path dir = temp_dir("scan-bench");
    rmm_compliance::runner::ScanConfig cfg;
    cfg.report_path = dir / "report.dat";
    // lynis is looked for on this process's PATH, as the agent's settings hand it in.
    if (const char* path = std::getenv("PATH")) cfg.path_env = path;
    cfg.args.insert(cfg.args.end(), {"--report-file", cfg.report_path.string(), "--log-file",
                                     (dir / "lynis.log").string()});
    std::string alone = "lynis";
    for (const auto& a : cfg.args) alone += " '" + a + "'";
    alone += " >/dev/null 2>&1";
    auto rt = rmm_base::rt::Runtime::create();
    double ours = 0, reference = 0;
    int round = 0;
    for (auto _ : state) {
        auto run_ours = [&] {
            const auto t = std::chrono::steady_clock::now();
            auto op =
                rmm_compliance::runner::scan_lynis(cfg, [](std::uint32_t, const std::string&) {});
            auto r = (*rt)->block_on(std::move(op));
            if (!r) state.SkipWithError(r.error().to_string().c_str());
            ours += seconds_since(t);
        };
        auto run_alone = [&] {
            const auto t = std::chrono::steady_clock::now();
            (void)std::system(alone.c_str());
            reference += seconds_since(t);
        };
        if (round++ % 2 == 0) {
            run_ours();
            run_alone();
        } else {
            run_alone();
            run_ours();
        }
    }
    state.counters["agent_s"] = ours / static_cast<double>(state.iterations());
    state.counters["lynis_s"] = reference / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_ScanAgainstLynisAlone)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
