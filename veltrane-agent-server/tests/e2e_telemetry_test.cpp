// The minute report end to end: the enrolled daemon publishes one telemetry report per
// minute through nats-server; the sixth is an inventory report carrying the public address
// found through the control plane's whoami and the off-net reflector. The report's shape is
// checked against a golden schema (exact key sets, and the types each value may take); the
// containers section is there on every host, empty without a container engine.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

using namespace std::chrono_literals;
// Parsed keeping the key order of the text, which the check compares.
using json = nlohmann::ordered_json;
using rmm_testing::AgentWorld;

std::string type_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_float:
            return "number";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        default:
            return "other";
    }
}

// Checks `value` against `schema`: a schema text lists the allowed types ("string|null";
// "number" also admits integers); a schema object requires an object with exactly its keys
// in that order (a key written with a trailing "?" may be absent), each checked in turn; a
// one-element schema array requires an array whose elements all match that element.
// Mismatches are collected with their paths.
void check_shape(const json& value, const json& schema, const std::string& path,
                 std::vector<std::string>& out) {
    if (schema.is_string()) {
        const std::string allowed = "|" + schema.get<std::string>() + "|";
        std::string t = type_of(value);
        if (t == "integer" && allowed.find("|integer|") == std::string::npos) t = "number";
        if (allowed.find("|" + t + "|") == std::string::npos)
            out.push_back(path + ": " + t + " not in " + schema.get<std::string>());
        return;
    }
    if (schema.is_object()) {
        if (!value.is_object()) {
            out.push_back(path + ": expected an object, got " + type_of(value));
            return;
        }
        std::vector<std::string> want, got;
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            std::string key = it.key();
            const bool optional = key.ends_with("?");
            if (optional) key.pop_back();
            if (!optional || value.contains(key)) want.push_back(key);
        }
        for (auto it = value.begin(); it != value.end(); ++it) got.push_back(it.key());
        if (want != got) {
            std::string w, g;
            for (const auto& k : want) w += k + " ";
            for (const auto& k : got) g += k + " ";
            out.push_back(path + ": keys [" + g + "] instead of [" + w + "]");
            return;
        }
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            std::string key = it.key();
            if (key.ends_with("?")) key.pop_back();
            if (value.contains(key)) check_shape(value[key], it.value(), path + "." + key, out);
        }
        return;
    }
    if (schema.is_array() && schema.size() == 1) {
        if (!value.is_array()) {
            out.push_back(path + ": expected an array, got " + type_of(value));
            return;
        }
        for (std::size_t i = 0; i < value.size(); ++i)
            check_shape(value[i], schema[0], path + "[" + std::to_string(i) + "]", out);
    }
}

json load_json(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str(), nullptr, false);
}

TEST(TelemetryE2E, ReportsEveryMinuteAndTheSixthIsAnInventory) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.log_filter = "info";
    AgentWorld world(options);
    auto& agent = world.agent();
    const std::size_t reports_sub = world.peer().subscribe(AgentWorld::subject("event.telemetry"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();

    std::vector<json> reports;
    while (reports.size() < 6) {
        // The first report comes one period after start; each later one a period on.
        const auto m = world.peer().next(reports_sub, 150s);
        ASSERT_TRUE(m.has_value()) << "after " << reports.size() << " reports\n" << logs();
        EXPECT_EQ(m->subject, "tenant.t1.agent.a1.event.telemetry");
        const auto event =
            rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(rmm_protocol::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->tenant_id, "t1");
        EXPECT_EQ(event->agent_id, "a1");
        EXPECT_EQ(event->schema_version, 1u);
        ASSERT_TRUE(event->event.has_value());
        const auto* telemetry = std::get_if<rmm_protocol::TelemetryEvent>(&*event->event);
        ASSERT_NE(telemetry, nullptr);
        EXPECT_EQ(telemetry->kind, 99);
        auto report = json::parse(telemetry->payload_json, nullptr, false);
        ASSERT_TRUE(report.is_object()) << telemetry->payload_json;
        // The command loop's signature-coverage report shares the subject.
        if (report.value("type", "") == "cmd_sig_coverage") continue;
        reports.push_back(std::move(report));
    }

    const json full_schema =
        load_json(std::string(RMM_SOURCE_DIR) +
                  "/rmm-telemetry/tests/fixtures/telemetry/live_full_shape.json");
    const json inventory_schema =
        load_json(std::string(RMM_SOURCE_DIR) +
                  "/rmm-telemetry/tests/fixtures/telemetry/live_inventory_shape.json");
    ASSERT_TRUE(full_schema.is_object() && inventory_schema.is_object());
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("report " + std::to_string(i + 1));
        EXPECT_EQ(reports[i].value("reportType", ""), "full");
        std::vector<std::string> mismatches;
        check_shape(reports[i], full_schema, "$", mismatches);
        EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches) << "\n"
                                        << reports[i].dump();
    }
    const json& inventory = reports[5];
    EXPECT_EQ(inventory.value("reportType", ""), "inventory");
    std::vector<std::string> mismatches;
    check_shape(inventory, inventory_schema, "$", mismatches);
    EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches) << "\n"
                                    << inventory.dump();

    // The whoami answer is private, so the off-net reflector's address is the public one.
    const json meta = inventory["systemInfo"].value("networkMeta", json());
    ASSERT_TRUE(meta.is_object()) << inventory.dump();
    EXPECT_EQ(meta.value("publicIp", json()), "198.51.100.7");
    EXPECT_TRUE(meta.value("publicIpV6", json(0)).is_null());
    EXPECT_EQ(meta.value("publicIpSource", json()), "reflector_offnet");
    EXPECT_EQ(meta.value("publicIpIsPrivate", json()), false);
    EXPECT_TRUE(meta.value("publicIpCheckedAt", json()).is_string());
    std::size_t whoami = 0;
    for (const auto& r : world.control_plane().requests()) {
        if (r.path == "/api/v2/remote/agents/a1/whoami") {
            ++whoami;
            EXPECT_EQ(r.header("Authorization"), "Bearer world-access-token");
        }
    }
    EXPECT_EQ(whoami, 1u);

    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
}

}  // namespace
