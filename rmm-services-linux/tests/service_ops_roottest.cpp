// The service operations through the real `systemctl`, which talks to the fake service
// manager on the private system bus.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include <rmm_testing/temp_dir.hpp>

#include "bus_fixture.hpp"
#include "rmm_services_linux/service_dispatch.hpp"

namespace {

namespace sd = rmm_services_linux::service_dispatch;
using rmm_services_linux::OpError;
using namespace std::chrono_literals;

class ServiceOps : public rmm_services_linux::testing::BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        if (IsSkipped()) return;
        fake_->add_unit({.name = "nginx.service",
                         .description = "A high performance web server",
                         .unit_file_state = "enabled",
                         .fragment_path = "/lib/systemd/system/nginx.service",
                         .user = "www-data",
                         .main_pid = 4242});
        fake_->add_unit({.name = "cron.service",
                         .description = "Regular background program processing daemon",
                         .active_state = "inactive",
                         .sub_state = "dead",
                         .unit_file_state = "static"});
        fake_->add_unit({.name = "broken.service",
                         .description = "Always fails",
                         .active_state = "inactive",
                         .sub_state = "dead",
                         .fails_to_start = true});
    }
    static nlohmann::json parse(const std::string& s) { return nlohmann::json::parse(s); }
};

TEST_F(ServiceOps, ListReadsTheRealListing) {
    auto r = sd::run_op("list", "");
    ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
    auto doc = parse(*r);
    ASSERT_EQ(doc["services"].size(), 3u) << *r;
    EXPECT_EQ(doc["truncated"], false);
    // systemctl sorts by name.
    const auto& nginx = doc["services"][2];
    EXPECT_EQ(nginx["name"], "nginx.service");
    EXPECT_EQ(nginx["status"], "Running");
    EXPECT_EQ(nginx["displayName"], "A high performance web server");
    EXPECT_EQ(nginx["pid"], nullptr);
    EXPECT_EQ(doc["services"][1]["name"], "cron.service");
    EXPECT_EQ(doc["services"][1]["status"], "Stopped");
}

TEST_F(ServiceOps, ListStopsAtFiveThousandEntries) {
    for (int i = 0; i < 4997; ++i)
        fake_->add_unit({.name = "u" + std::to_string(i) + ".service", .description = "x"});
    auto full = sd::run_op("list", "{}");
    ASSERT_TRUE(full);
    auto doc = parse(*full);
    EXPECT_EQ(doc["services"].size(), 5000u);
    EXPECT_EQ(doc["truncated"], false);
    fake_->add_unit({.name = "one-more.service", .description = "x"});
    auto over = sd::run_op("list", "{}");
    ASSERT_TRUE(over);
    doc = parse(*over);
    EXPECT_EQ(doc["services"].size(), 5000u);
    EXPECT_EQ(doc["truncated"], true);
}

TEST_F(ServiceOps, QueryFormsOneEntry) {
    for (const char* name : {"nginx", "nginx.service", "  nginx.service "}) {
        auto r = sd::run_op("query", std::string(R"({"name":")") + name + "\"}");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r,
                  R"({"name":"nginx.service","displayName":"A high performance web server",)"
                  R"("status":"Running","startType":"Automatic","account":"www-data","pid":4242,)"
                  R"("description":"A high performance web server","canStop":true,)"
                  R"("canPause":false,"binaryPath":"/lib/systemd/system/nginx.service"})");
    }
    auto cron = sd::run_op("query", R"({"name":"cron"})");
    ASSERT_TRUE(cron);
    EXPECT_EQ(parse(*cron)["startType"], "Manual");
    EXPECT_EQ(parse(*cron)["pid"], nullptr);
    EXPECT_EQ(sd::run_op("query", R"({"name":"nothere"})").error(),
              (OpError{"SERVICE_NOT_FOUND", "no such unit: nothere"}));
}

TEST_F(ServiceOps, ControlAndStartTypeReachTheManager) {
    EXPECT_EQ(sd::run_op("stop", R"({"name":"nginx"})"), std::string(R"({"ok":true})"));
    EXPECT_EQ(fake_->unit("nginx.service")->active_state, "inactive");
    EXPECT_EQ(sd::run_op("start", R"({"name":"nginx.service"})"), std::string(R"({"ok":true})"));
    EXPECT_EQ(fake_->unit("nginx.service")->active_state, "active");
    EXPECT_EQ(sd::run_op("restart", R"({"name":"cron"})"), std::string(R"({"ok":true})"));

    auto failed = sd::run_op("start", R"({"name":"broken"})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "SERVICE_CONTROL_FAILED");
    EXPECT_EQ(
        failed.error().message.rfind("systemctl start broken: Job for broken.service failed", 0),
        0u)
        << failed.error().message;
    auto unknown = sd::run_op("stop", R"({"name":"nope.service"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "SERVICE_CONTROL_FAILED");
    EXPECT_NE(unknown.error().message.find("nope.service not found"), std::string::npos)
        << unknown.error().message;

    EXPECT_EQ(sd::run_op("set_start_type", R"({"name":"nginx","startType":"DISABLED"})"),
              std::string(R"({"ok":true,"startType":"Disabled"})"));
    EXPECT_EQ(fake_->unit("nginx.service")->unit_file_state, "disabled");
    EXPECT_EQ(sd::run_op("set_start_type", R"({"name":"nginx","startType":"Manual"})"),
              std::string(R"({"ok":true,"startType":"Automatic"})"));
    EXPECT_EQ(fake_->unit("nginx.service")->unit_file_state, "enabled");
    auto missing = sd::run_op("set_start_type", R"({"name":"ghost","startType":"Automatic"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "SET_START_TYPE_FAILED");
    EXPECT_NE(missing.error().message.find("systemctl enable ghost: "), std::string::npos);

    const auto calls = fake_->calls();
    for (const char* want : {"StopUnit nginx.service", "StartUnit nginx.service",
                             "RestartUnit cron.service", "Reload"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want;
    }
}

TEST_F(ServiceOps, AJobThatNeverEndsHitsTheDeadline) {
    fake_->set_withhold_job_removed(true);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = sd::run_op("restart", R"({"name":"nginx"})", {.deadline = 2s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              (OpError{"SYSTEMCTL_TIMEOUT", "systemctl restart did not finish within 2 s"}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(ServiceOps, WithoutTheServiceManagerSystemctlSaysSo) {
    bus_.reset();
    std::filesystem::remove("/run/systemd/system");
    auto r = sd::run_op("list", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SERVICE_LIST_FAILED");
    EXPECT_EQ(r.error().message,
              "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
              "Failed to connect to bus: Host is down");
    EXPECT_EQ(sd::run_op("list", "{}", {.systemctl = "/nonexistent/systemctl"}).error().code,
              "SYSTEMD_UNAVAILABLE");
}

// Outputs longer than the old 4 MiB capture, from a stand-in systemctl: read whole up to the
// kept bound; past it the operation fails with its text, except a listing whose cut comes
// after the line that marks it truncated, which is answered as usual.
TEST(ServiceOpsOutput, LongOutputsAreReadWholeOrFailPastTheBound) {
    rmm_testing::TempDir tmp("systemctl-stub");
    struct Case {
        std::string name;
        std::string op;
        std::string script;  // the stand-in's body (sh)
        std::optional<OpError> error;
        std::size_t entries = 0;  // list: entries expected
        bool truncated = false;
    };
    // `lines N W`: N service lines, each with a description of W bytes.
    const std::string lines =
        "lines() { awk -v n=\"$1\" -v w=\"$2\" 'BEGIN { for (j = 0; j < w; j++) d = d \"d\"; "
        "for (i = 0; i < n; i++) "
        "print \"u\" i \".service loaded active running \" d }'; }\n";
    const std::string big = "head -c 17000000 /dev/zero | tr '\\0' x";
    const std::string cap = "16777216";
    const std::vector<Case> cases = {
        {"list_5MiB", "list", lines + "lines 4500 1200", std::nullopt, 4500, false},
        {"list_cut_after_5001", "list", lines + "lines 20000 1000", std::nullopt, 5000, true},
        {"list_cut_before_5001", "list", lines + "lines 4900 4000",
         OpError{"SYSTEMCTL_OUTPUT_TOO_LARGE", "systemctl list-units printed more than " + cap +
                                                   " bytes on its standard output"}},
        {"list_failing_error", "list", big + " >&2; exit 1",
         OpError{"SYSTEMCTL_OUTPUT_TOO_LARGE",
                 "systemctl list-units printed more than " + cap + " bytes on its standard error"}},
        {"show", "query", "echo Id=x.service; printf Description=; " + big,
         OpError{"SYSTEMCTL_OUTPUT_TOO_LARGE",
                 "systemctl show printed more than " + cap + " bytes on its standard output"}},
        {"start_failing", "start", big + " >&2; exit 1",
         OpError{"SYSTEMCTL_OUTPUT_TOO_LARGE",
                 "systemctl start printed more than " + cap + " bytes on its standard error"}},
        {"start_succeeding", "start", big + " >&2; exit 0", std::nullopt},
        {"disable_failing", "set_start_type", big + " >&2; exit 1",
         OpError{"SYSTEMCTL_OUTPUT_TOO_LARGE",
                 "systemctl disable printed more than " + cap + " bytes on its standard error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stub = tmp / c.name;
        std::ofstream(stub) << "#!/bin/sh\n" << c.script << "\n";
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
        auto r = sd::run_op(c.op, R"({"name":"x.service","startType":"Disabled"})",
                            {.systemctl = stub.string()});
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().code << " " << r.error().message.substr(0, 200);
        if (c.op != "list") continue;
        auto doc = nlohmann::json::parse(*r);
        EXPECT_EQ(doc["services"].size(), c.entries);
        EXPECT_EQ(doc["truncated"], c.truncated);
        EXPECT_EQ(doc["services"].back()["description"].get<std::string>().size(),
                  c.name == "list_5MiB" ? 1200u : 1000u);
    }
}

// A listing line is split into fields at runs of white space, Unicode white space included
// (a description's no-break or ideographic space separates words like a blank); empty
// fields are dropped and the description is joined again with single blanks.
TEST(ServiceOpsOutput, ListFieldsAreSplitAtRunsOfWhiteSpace) {
    rmm_testing::TempDir tmp("systemctl-fields");
    const std::string nbsp = "\xc2\xa0";
    const std::string ideographic = "\xe3\x80\x80";
    const std::string em = "\xe2\x80\x83";
    const std::string listing =
        "a.service  loaded\tactive   running  Two  spaced\twords\n"
        "  b.service loaded failed failed\n" +
        ("c.service" + nbsp + "loaded" + nbsp + "active" + nbsp + "running" + nbsp + "No-break" +
         nbsp + "space\n") +
        ("d.service loaded activating start Ideographic" + ideographic + "space" + em + "em\n") +
        "e.service loaded active\n"
        "\n"
        "f.service\vloaded\finactive dead Carriage return\r\n";
    const auto stub = tmp / "systemctl";
    std::ofstream(stub) << "#!/bin/sh\ncat <<'EOF'\n" << listing << "EOF\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    auto r = sd::run_op("list", "{}", {.systemctl = stub.string()});
    ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
    struct Want {
        std::string name;
        std::string status;
        std::string description;
    };
    const std::vector<Want> want = {
        {"a.service", "Running", "Two spaced words"},
        {"b.service", "Stopped", ""},
        {"c.service", "Running", "No-break space"},
        {"d.service", "Running", "Ideographic space em"},
        {"f.service", "Stopped", "Carriage return"},
    };
    const auto doc = nlohmann::json::parse(*r);
    ASSERT_EQ(doc["services"].size(), want.size()) << *r;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& e = doc["services"][i];
        EXPECT_EQ(e["name"], want[i].name);
        EXPECT_EQ(e["status"], want[i].status) << want[i].name;
        EXPECT_EQ(e["description"], want[i].description) << want[i].name;
        EXPECT_EQ(e["displayName"], want[i].description) << want[i].name;
    }
    EXPECT_EQ(doc["truncated"], false);
}

}  // namespace
