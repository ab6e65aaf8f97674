// The patch commands and the approval policy: replies, the published report, the policy
// file and its selection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include "rmm_patching/linux_dnf.hpp"
#include "rmm_patching/linux_engine.hpp"
#include "rmm_patching/linux_zypper.hpp"
#include "rmm_patching/patch_commands.hpp"
#include "rmm_patching/patch_policy.hpp"

namespace pp = rmm_patching::patch_policy;
namespace pm = rmm_patching::pkgmgr;
using pm::PatchSeverity;

namespace {

std::filesystem::path temp_dir() {
    auto d = std::filesystem::temp_directory_path() /
             ("patch-cmd-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

struct EngineLog {
    std::mutex mu;
    std::vector<std::vector<std::string>> installs;
    int scans = 0;
};

// Offers fixed updates; installs succeed except for the names in `failing`.
class FakeEngine final : public pm::LinuxPackageManager {
  public:
    FakeEngine(std::shared_ptr<EngineLog> log, std::vector<pm::PatchInfo> offer,
               std::vector<std::string> failing, bool scan_fails)
        : log_(std::move(log)),
          offer_(std::move(offer)),
          failing_(std::move(failing)),
          scan_fails_(scan_fails) {}
    pm::PackageManager kind() const override { return pm::PackageManager::Apt; }
    tl::expected<std::vector<pm::PatchInfo>, pm::RmmError> scan_available() override {
        std::lock_guard lock(log_->mu);
        ++log_->scans;
        if (scan_fails_) return tl::unexpected(pm::RmmError::command_failed("apt list", "down"));
        return offer_;
    }
    tl::expected<std::vector<pm::PatchInstallResult>, pm::RmmError> install_patches(
        const std::vector<std::string>& names) override {
        std::lock_guard lock(log_->mu);
        log_->installs.push_back(names);
        std::vector<pm::PatchInstallResult> out;
        for (const auto& n : names) {
            const bool bad = std::find(failing_.begin(), failing_.end(), n) != failing_.end();
            out.push_back({n, bad ? std::optional<std::string>("x") : std::nullopt, !bad, false});
        }
        return out;
    }
    tl::expected<bool, pm::RmmError> pending_reboot() override { return true; }

  private:
    std::shared_ptr<EngineLog> log_;
    std::vector<pm::PatchInfo> offer_;
    std::vector<std::string> failing_;
    bool scan_fails_;
};

class RecordingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    std::vector<std::pair<std::string, rmm_agent_api::Bytes>> sent;
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        sent.emplace_back(std::move(subject), std::move(payload));
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};

std::vector<pm::PatchInfo> offer() {
    return {{"crit", "crit 1 \u2192 2", "d", 0, true, PatchSeverity::Critical},
            {"high", "t", "d", 0, false, PatchSeverity::High},
            {"med", "t", "d", 0, false, PatchSeverity::Medium},
            {"low", "t", "d", 0, false, PatchSeverity::Low}};
}

struct Harness {
    std::filesystem::path dir = temp_dir();
    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
    RecordingPublisher publisher;
    rmm_agent_api::HandlerRegistry registry;
    std::vector<std::string> failing;
    bool scan_fails = false;

    Harness() {
        rmm_patching::register_handlers(
            registry, {.policy_file = dir / "patch-policy.json", .engine = [this] {
                           return std::make_unique<FakeEngine>(log, offer(), failing, scan_fails);
                       }});
    }
    ~Harness() { std::filesystem::remove_all(dir); }

    rmm_protocol::CommandReply send(rmm_protocol::command_envelope::CommandOneOf::Variant cmd) {
        auto runtime = rmm_base::rt::Runtime::create({});
        rmm_protocol::CommandEnvelope env;
        env.correlation_id = "c-1";
        const std::uint32_t tag =
            std::holds_alternative<rmm_protocol::PatchScanCommand>(cmd)
                ? rmm_agent_api::command_tag<rmm_protocol::PatchScanCommand>()
                : rmm_agent_api::command_tag<rmm_protocol::PatchInstallCommand>();
        env.command = std::move(cmd);
        const rmm_agent_api::Subjects subjects{"t1", "a1"};
        const rmm_agent_api::ManualClock clock;
        auto body = [&]() -> boost::asio::awaitable<rmm_protocol::CommandReply> {
            auto ex = co_await boost::asio::this_coro::executor;
            rmm_agent_api::CommandContext ctx{env, ex, publisher, subjects, clock};
            auto op = (*registry.find(tag))(ctx);
            auto reply = co_await std::move(op);
            co_return reply;
        };
        return (*runtime)->block_on(body());
    }

    rmm_protocol::PatchScanReport report(std::size_t i) const {
        EXPECT_EQ(publisher.sent.at(i).first, "tenant.t1.agent.a1.event.patch_report");
        auto ev =
            rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(publisher.sent.at(i).second);
        EXPECT_TRUE(ev.has_value());
        const auto& payload = std::get<rmm_protocol::PatchReportEvent>(*ev->event);
        EXPECT_EQ(payload.kind, 1);
        EXPECT_EQ(ev->schema_version, 1u);
        EXPECT_EQ(ev->tenant_id, "t1");
        return std::get<rmm_protocol::PatchScanReport>(*payload.report);
    }

    void policy(const std::string& text) const {
        std::ofstream(dir / "patch-policy.json", std::ios::binary) << text;
    }
};

rmm_protocol::PatchInstallCommand install(std::vector<std::string> kbs) {
    rmm_protocol::PatchInstallCommand c;
    c.kbs = std::move(kbs);
    c.reboot_if_required = true;
    c.max_runtime_min = 1;
    return c;
}

}  // namespace

TEST(PatchCommands, ScanRepliesWithTheReportItPublished) {
    Harness h;
    const auto reply = h.send(rmm_protocol::PatchScanCommand{});
    EXPECT_EQ(reply.status, static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Completed));
    EXPECT_EQ(reply.result_json, R"({"patchCount":4,"pendingReboot":true})");
    ASSERT_EQ(h.publisher.sent.size(), 1u);
    const auto r = h.report(0);
    ASSERT_EQ(r.available.size(), 4u);
    EXPECT_TRUE(r.reboot_required);
    EXPECT_EQ(r.available[0].severity, 4);
    EXPECT_EQ(r.available[0].title, "crit 1 \u2192 2");
    EXPECT_TRUE(r.available[0].reboot_required);
    EXPECT_EQ(r.available[3].severity, 1);
    EXPECT_EQ(r.available[3].status, "available");

    // A failing listing: failed reply, nothing published.
    h.scan_fails = true;
    const auto failed = h.send(rmm_protocol::PatchScanCommand{});
    EXPECT_EQ(failed.status, static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Failed));
    EXPECT_EQ(failed.error_code, "PATCH_SCAN_FAILED");
    EXPECT_EQ(failed.error_message, "patches.scan_available: Command failed: apt list \u2014 down");
    EXPECT_EQ(h.publisher.sent.size(), 1u);
}

TEST(PatchCommands, InstallNamedSelectedAndPartial) {
    Harness h;
    h.policy(R"({"patchPolicy":{"approvalMode":"manual"}})");
    // Named packages: the policy is not consulted, names pass unchanged, then a rescan.
    auto reply = h.send(install({"med", "low"}));
    EXPECT_EQ(reply.result_json, R"({"installed":2})");
    EXPECT_EQ(h.log->installs.back(), (std::vector<std::string>{"med", "low"}));
    EXPECT_EQ(h.publisher.sent.size(), 1u);

    // Empty list, manual: nothing installed, completed with 0, rescan still runs.
    reply = h.send(install({}));
    EXPECT_EQ(reply.status, static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Completed));
    EXPECT_EQ(reply.result_json, R"({"installed":0})");
    EXPECT_EQ(h.log->installs.size(), 1u);
    EXPECT_EQ(h.publisher.sent.size(), 2u);

    // Empty list, critical and security: the two most severe classes.
    h.policy(R"({"patchPolicy":{"approvalMode":"auto_critical_security"},"other":1})");
    reply = h.send(install({}));
    EXPECT_EQ(reply.result_json, R"({"installed":2})");
    EXPECT_EQ(h.log->installs.back(), (std::vector<std::string>{"crit", "high"}));

    // One of three fails.
    h.failing = {"high"};
    reply = h.send(install({"crit", "high", "med"}));
    EXPECT_EQ(reply.status, static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Failed));
    EXPECT_EQ(reply.error_code, "PATCH_INSTALL_FAILED");
    EXPECT_EQ(reply.error_message, R"(install partial: ok=2 failed=["high"])");
    EXPECT_TRUE(reply.retryable);

    // Failed names are quoted in the list's notation: a quote, a backslash or a control
    // character cannot end a name early or forge another line.
    h.failing = {"a\"b", "c\\d", "e\nf\x1b\t", "ok\u00e9"};
    reply = h.send(install({"a\"b", "med", "c\\d", "e\nf\x1b\t", "ok\u00e9"}));
    EXPECT_EQ(reply.error_code, "PATCH_INSTALL_FAILED");
    EXPECT_EQ(reply.error_message,
              R"(install partial: ok=1 failed=["a\"b", "c\\d", "e\nf\u{1b}\t", "oké"])");
}

TEST(PatchCommands, RefusedNameRunsNothing) {
    // The real apt engine with a PATH whose dpkg-query and apt-get only leave a trace.
    Harness h;
    const auto bin = h.dir / "bin";
    std::filesystem::create_directories(bin);
    for (const char* prog : {"dpkg-query", "apt-get"}) {
        std::ofstream(bin / prog) << "#!/bin/sh\necho ran >> " << (h.dir / "trace").string()
                                  << "\n";
        ::chmod((bin / prog).c_str(), 0755);
    }
    rmm_patching::linux_types::EngineConfig cfg;
    cfg.env = std::vector<std::string>{"PATH=" + bin.string()};
    for (const std::string& bad :
         std::vector<std::string>{"-rf", "a b", "pkg;rm", "_x", std::string(200, 'a'), ""}) {
        rmm_patching::linux_engine::LinuxPatchEngine engine(cfg);
        auto r = rmm_patching::run_linux_patch_install({"ok", bad}, engine, h.dir / "none.json");
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(),
                  "install_patches failed: Command failed: apt-get install \u2014 "
                  "Invalid package name: " +
                      bad);
    }
    EXPECT_FALSE(std::filesystem::exists(h.dir / "trace"));
}

TEST(PatchCommands, EnginesNameThePackagesAfterDoubleDash) {
    // The three engines against programs that only record their arguments, one line per run
    // with the arguments separated by "|".
    const auto dir =
        std::filesystem::temp_directory_path() / ("engine-args-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const auto trace = dir / "trace";
    for (const char* prog : {"dpkg-query", "apt-get", "dnf", "zypper", "rpm"}) {
        std::ofstream(bin / prog) << "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; printf '|%s' \"$@\"; "
                                     "echo; } >> "
                                  << trace.string() << "\n";
        ::chmod((bin / prog).c_str(), 0755);
    }
    rmm_patching::linux_types::EngineConfig cfg;
    cfg.env = std::vector<std::string>{"PATH=" + bin.string()};
    cfg.dnf_path = bin / "dnf";
    cfg.reboot_marker = dir / "no-marker";
    cfg.reboot_pkgs = dir / "no-pkgs";
    auto installs = [&]() {
        std::vector<std::string> out;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);)
            if (line.find("|install|") != std::string::npos ||
                line.find("|upgrade|") != std::string::npos ||
                line.find("|update|") != std::string::npos)
                out.push_back(line);
        std::filesystem::remove(trace);
        return out;
    };
    struct Case {
        std::string engine;
        std::vector<std::string> names;
        std::string want;  // the install's arguments; empty: refused, nothing runs
        std::string refused = {};
    };
    const std::string apt =
        "apt-get|install|--only-upgrade|--assume-yes|--no-install-recommends|-o|Dpkg::Lock::"
        "Timeout=60|-o|Dpkg::Options::=--force-confdef|-o|Dpkg::Options::=--force-confold|--|";
    const std::vector<Case> cases = {
        // Anything but a leading "-" from each engine's characters.
        {"apt", {"+plus", ".dot", "lib:amd64", "9x"}, apt + "+plus|.dot|lib:amd64|9x"},
        {"dnf", {"^caret", "_under", "a~b", "+p"}, "dnf|-y|upgrade|--|^caret|_under|a~b|+p"},
        {"zypper",
         {"^caret", "_under", "~t"},
         "zypper|--non-interactive|update|--auto-agree-with-licenses|--|^caret|_under|~t"},
        {"apt",
         {"ok", "-oAPT::X=1"},
         "",
         "apt-get install \u2014 Invalid package name: -oAPT::X=1"},
        {"apt", {"^caret"}, "", "apt-get install \u2014 Invalid package name: ^caret"},
        {"dnf", {"-y"}, "", "dnf upgrade \u2014 Invalid package name: -y"},
        {"dnf", {"a:b"}, "", "dnf upgrade \u2014 Invalid package name: a:b"},
        {"zypper", {"ok", "--from=x"}, "", "zypper update \u2014 Invalid package name: --from=x"},
        {"zypper",
         {std::string(200, 'a')},
         "",
         "zypper update \u2014 Invalid package name: " + std::string(200, 'a')},
    };
    for (const auto& c : cases) {
        tl::expected<std::vector<rmm_common::types::patches::PatchInstallResult>,
                     rmm_common::error::RmmError>
            r;
        if (c.engine == "apt") {
            r = rmm_patching::linux_engine::LinuxPatchEngine(cfg).install_patches(c.names);
        } else if (c.engine == "dnf") {
            r = rmm_patching::linux_dnf::DnfPatchEngine(cfg).install_patches(c.names);
        } else {
            r = rmm_patching::linux_zypper::ZypperPatchEngine(cfg).install_patches(c.names);
        }
        const auto ran = installs();
        if (c.want.empty()) {
            ASSERT_FALSE(r.has_value()) << c.engine << " " << c.names.back();
            EXPECT_EQ(r.error().to_string(), "Command failed: " + c.refused);
            EXPECT_TRUE(ran.empty());
        } else {
            ASSERT_TRUE(r.has_value()) << c.engine << ": " << r.error().to_string();
            EXPECT_EQ(ran, std::vector<std::string>{c.want}) << c.engine;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(PatchCommands, AFailingListingFailsTheScan) {
    // A package manager that cannot list its updates must not read as "no updates".
    const auto dir =
        std::filesystem::temp_directory_path() / ("engine-scan-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    auto stub = [&](const char* prog, const std::string& body) {
        std::ofstream(bin / prog) << "#!/bin/sh\n" << body << "\n";
        ::chmod((bin / prog).c_str(), 0755);
    };
    stub("apt-get", "exit 0");
    stub("apt", "echo 'E: Could not open lock file' >&2; exit 100");
    stub("dnf", "[ \"$2\" = check-update ] && { echo 'Error: repo down' >&2; exit 1; }; exit 0");
    stub("zypper",
         "[ \"$2\" = list-updates ] && { echo 'System management is locked' >&2; "
         "exit 7; }; exit 0");
    rmm_patching::linux_types::EngineConfig cfg;
    cfg.env = std::vector<std::string>{"PATH=" + bin.string()};
    cfg.dnf_path = bin / "dnf";
    cfg.apt_stamp = dir / "no-stamp";
    cfg.updates_conf = dir / "no-conf";
    cfg.reboot_marker = dir / "no-marker";
    cfg.reboot_pkgs = dir / "no-pkgs";
    auto apt = rmm_patching::linux_engine::LinuxPatchEngine(cfg).scan_available();
    ASSERT_FALSE(apt.has_value());
    EXPECT_EQ(apt.error().to_string(),
              "Command failed: apt list --upgradable \u2014 exit status: 100: E: Could not open "
              "lock file");
    auto dnf = rmm_patching::linux_dnf::DnfPatchEngine(cfg).scan_available();
    ASSERT_FALSE(dnf.has_value());
    EXPECT_EQ(dnf.error().to_string(),
              "Command failed: dnf check-update \u2014 exit 1: Error: repo down");
    auto zypper = rmm_patching::linux_zypper::ZypperPatchEngine(cfg).scan_available();
    ASSERT_FALSE(zypper.has_value());
    EXPECT_EQ(zypper.error().to_string(),
              "Command failed: zypper list-updates \u2014 exit 7: System management is locked");
    // dnf's 100 means "updates available": a listing, not a failure.
    stub("dnf",
         "[ \"$2\" = check-update ] && { printf '\\npkg.noarch 2.0-1 main\\n'; exit 100; }; "
         "exit 0");
    auto listed = rmm_patching::linux_dnf::DnfPatchEngine(cfg).scan_available();
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    EXPECT_EQ(listed->size(), 1u);
    std::filesystem::remove_all(dir);
}

TEST(PatchCommands, EngineOutputsAreReadWholeHoweverLong) {
    // Each listing first prints 5 MiB of lines the parsers skip, then one update: the update
    // is found. An install whose output holds the "already the newest" line past 5 MiB reads
    // it too.
    const auto dir =
        std::filesystem::temp_directory_path() / ("engine-long-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    auto stub = [&](const char* prog, const std::string& body) {
        std::ofstream(bin / prog) << "#!/bin/sh\n" << body << "\n";
        ::chmod((bin / prog).c_str(), 0755);
    };
    // 5 MiB of "#…" lines of 1 KiB.
    const std::string filler =
        "i=0; line=$(printf '%1023s' '' | tr ' ' '#'); "
        "while [ $i -lt 5120 ]; do echo \"$line\"; i=$((i+1)); done";
    stub("apt-get", "[ \"$1\" = install ] && { " + filler +
                        "; echo 'openssl is already the newest version (3.0.2).'; }; exit 0");
    stub("dpkg-query", "printf 3.0.2");
    stub("apt", filler + "; echo 'openssl/jammy-updates 3.0.3 amd64 [upgradable from: 3.0.2]'");
    stub("dnf", "[ \"$2\" = check-update ] && { " + filler +
                    "; echo 'pkg.noarch 2.0-1 main'; exit 100; }; exit 0");
    stub("zypper", "[ \"$2\" = list-updates ] && { " + filler +
                       "; echo 'S | Repository | Name | Current Version | Available Version | "
                       "Arch'; echo 'v | main | pkg | 1.0 | 2.0 | x86_64'; }; exit 0");
    rmm_patching::linux_types::EngineConfig cfg;
    cfg.env = std::vector<std::string>{"PATH=" + bin.string() + ":/usr/bin:/bin"};
    cfg.dnf_path = bin / "dnf";
    cfg.apt_stamp = dir / "no-stamp";
    cfg.updates_conf = dir / "no-conf";
    cfg.reboot_marker = dir / "no-marker";
    cfg.reboot_pkgs = dir / "no-pkgs";
    struct Case {
        const char* engine;
        std::unique_ptr<pm::LinuxPackageManager> e;
        std::string name;
    };
    Case cases[] = {
        {"apt", std::make_unique<rmm_patching::linux_engine::LinuxPatchEngine>(cfg), "openssl"},
        {"dnf", std::make_unique<rmm_patching::linux_dnf::DnfPatchEngine>(cfg), "pkg"},
        {"zypper", std::make_unique<rmm_patching::linux_zypper::ZypperPatchEngine>(cfg), "pkg"},
    };
    for (auto& c : cases) {
        auto listed = c.e->scan_available();
        ASSERT_TRUE(listed.has_value()) << c.engine << ": " << listed.error().to_string();
        ASSERT_EQ(listed->size(), 1u) << c.engine;
        EXPECT_EQ((*listed)[0].name, c.name) << c.engine;
    }
    auto installed = rmm_patching::linux_engine::LinuxPatchEngine(cfg).install_patches({"openssl"});
    ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
    ASSERT_EQ(installed->size(), 1u);
    EXPECT_TRUE((*installed)[0].success) << (*installed)[0].error.value_or("");
    std::filesystem::remove_all(dir);
}

TEST(PatchPolicy, ParseTable) {
    struct {
        const char* text;
        std::optional<pp::PatchPolicy> want;
        bool warns;
    } cases[] = {
        {R"({"patchPolicy":{}})", pp::PatchPolicy{true, pp::ApprovalMode::AutoAll}, false},
        {R"({"patchPolicy":{"enabled":false,"approvalMode":"auto_all"}})",
         pp::PatchPolicy{false, pp::ApprovalMode::AutoAll}, false},
        {R"({"patchPolicy":{"approvalMode":"manual"}})",
         pp::PatchPolicy{true, pp::ApprovalMode::Manual}, false},
        {R"({"patchPolicy":{"approvalMode":"auto_critical"}})",
         pp::PatchPolicy{true, pp::ApprovalMode::AutoCritical}, false},
        {R"({"patchPolicy":{"approvalMode":"Manual"}})",
         pp::PatchPolicy{true, pp::ApprovalMode::Manual}, true},
        {R"({"patchPolicy":{"approvalMode":"weekly"}})",
         pp::PatchPolicy{true, pp::ApprovalMode::Manual}, true},
        {R"({"patchPolicy":{"approvalMode":3}})", pp::PatchPolicy{true, pp::ApprovalMode::Manual},
         true},
        {R"({"patchPolicy":{"approvalMode":0}})", pp::PatchPolicy{true, pp::ApprovalMode::Manual},
         true},
        {R"({"patchPolicy":{"approvalMode":true}})",
         pp::PatchPolicy{true, pp::ApprovalMode::Manual}, true},
        // null reads like a missing key.
        {R"({"patchPolicy":{"enabled":false,"approvalMode":null}})",
         pp::PatchPolicy{false, pp::ApprovalMode::AutoAll}, false},
        {R"({"patchPolicy":{"enabled":"false"}})", pp::PatchPolicy{true, pp::ApprovalMode::AutoAll},
         false},
        {R"({"patchPolicy":null})", pp::PatchPolicy{true, pp::ApprovalMode::AutoAll}, false},
        {R"({"other":1})", std::nullopt, false},
        {R"({"patchPolicy":{}} x)", std::nullopt, false},
        {"[1]", std::nullopt, false},
    };
    for (const auto& c : cases) {
        rmm_base::log::ScopedCapture logs;
        EXPECT_EQ(pp::parse_patch_policy(c.text), c.want) << c.text;
        EXPECT_EQ(logs.has_event("patch.policy.unknown_mode"), c.warns) << c.text;
    }

    const std::vector<pm::PatchInfo> all = offer();
    auto names = [&](pp::PatchPolicy p) { return pp::select_patches(all, p); };
    using V = std::vector<std::string>;
    EXPECT_EQ(names({true, pp::ApprovalMode::AutoAll}), (V{"crit", "high", "med", "low"}));
    EXPECT_EQ(names({true, pp::ApprovalMode::AutoCriticalSecurity}), (V{"crit", "high"}));
    EXPECT_EQ(names({true, pp::ApprovalMode::AutoCritical}), (V{"crit"}));
    EXPECT_EQ(names({true, pp::ApprovalMode::Manual}), V{});
    EXPECT_EQ(names({false, pp::ApprovalMode::AutoAll}), V{});
}

// Push and load read the document with the same depth bound: a push the loader would refuse is
// not stored (it would have answered stored while the next start fell back to Manual).
TEST(PatchPolicy, PushAndLoadTakeTheSameNesting) {
    const auto dir = temp_dir();
    const auto file = dir / "patch-policy.json";
    const auto nested = [](int depth) {
        return R"({"patchPolicy":{"approvalMode":"auto_all"},"extra":)" +
               std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    // Two levels are the document and its "extra" member's container.
    EXPECT_EQ(pp::handle_config_push(nested(120), file), true);
    EXPECT_EQ(pp::load_patch_policy(file), (pp::PatchPolicy{true, pp::ApprovalMode::AutoAll}));
    std::filesystem::remove(file);
    EXPECT_EQ(pp::handle_config_push(nested(200), file), false);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Such a file standing there (written by hand) is a damaged policy: Manual, with the warning.
    std::ofstream(file, std::ios::binary) << nested(200);
    rmm_base::log::ScopedCapture warned;
    EXPECT_EQ(pp::load_patch_policy(file), (pp::PatchPolicy{true, pp::ApprovalMode::Manual}));
    EXPECT_TRUE(warned.has_event("patch.policy.unknown_mode"));
    std::filesystem::remove_all(dir);
}

TEST(PatchPolicy, StoreAndLoad) {
    const auto dir = temp_dir();
    // The service's file-creation mask: the stored document is 0640.
    constexpr mode_t test_umask = 0027;
    const mode_t old_umask = ::umask(test_umask);
    const auto file = dir / "sub" / "patch-policy.json";
    // No file: install everything.
    EXPECT_EQ(pp::load_patch_policy(file), (pp::PatchPolicy{true, pp::ApprovalMode::AutoAll}));
    EXPECT_EQ(pp::handle_config_push(R"({"nothing":1})", file), false);
    EXPECT_EQ(pp::handle_config_push("not json", file), false);
    EXPECT_FALSE(std::filesystem::exists(file));

    const std::string doc = R"({"patchPolicy":{"approvalMode":"manual"},"extra":[1,2]})";
    rmm_base::log::ScopedCapture logs;
    EXPECT_EQ(pp::handle_config_push(doc, file), true);
    EXPECT_TRUE(logs.has_event("patch.policy.applied"));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), doc);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~test_umask);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    EXPECT_EQ(pp::load_patch_policy(file), (pp::PatchPolicy{true, pp::ApprovalMode::Manual}));

    // A damaged file must not mean "install everything"; valid JSON without a policy does.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"patchPolicy":{"appro)";
    rmm_base::log::ScopedCapture warned;
    EXPECT_EQ(pp::load_patch_policy(file), (pp::PatchPolicy{true, pp::ApprovalMode::Manual}));
    EXPECT_TRUE(warned.has_event("patch.policy.unknown_mode"));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"x":1})";
    EXPECT_EQ(pp::load_patch_policy(file), (pp::PatchPolicy{true, pp::ApprovalMode::AutoAll}));
    // A policy file that never ends (a link to /dev/zero) is read only so far: Manual.
    std::filesystem::remove(file);
    std::filesystem::create_symlink("/dev/zero", file);
    EXPECT_EQ(pp::load_patch_policy(file), (pp::PatchPolicy{true, pp::ApprovalMode::Manual}));

    // A rename that fails (a directory stands at the file's place) names its cause; the
    // written temporary file stays.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "x");
    const auto failed = pp::handle_config_push(doc, file);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "patch policy: rename: Is a directory (os error 21)");
    std::ifstream tmp(file.string() + ".tmp", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(tmp), {}), doc);

    // Each push takes the mode of a plain create under the mask of its time.
    std::filesystem::remove_all(file);
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        ::umask(mask);
        ASSERT_EQ(pp::handle_config_push(doc, file), true) << std::oct << mask;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << std::oct << mask;
    }
    ::umask(old_umask);
    std::filesystem::remove_all(dir);
}
