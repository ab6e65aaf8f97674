// Self-update: version order, the decisions of both roads with a driven clock, the
// back-off, the status reports, and the upgrade's roads with stub package tools.
#include <gtest/gtest.h>

#include <rmm_nats_transport/relay_url.hpp>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include "rmm_self_update/auto_update/dispatcher.hpp"

namespace au = rmm_self_update::auto_update;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class RecordingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    std::mutex mu;
    std::vector<std::pair<std::string, rmm_protocol::AgentEvent>> sent;
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        auto ev = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(payload);
        EXPECT_TRUE(ev.has_value());
        std::lock_guard lock(mu);
        sent.emplace_back(std::move(subject), std::move(*ev));
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    std::vector<rmm_protocol::UpdateStatusEvent> statuses() {
        std::lock_guard lock(mu);
        std::vector<rmm_protocol::UpdateStatusEvent> out;
        for (auto& [s, e] : sent)
            out.push_back(std::get<rmm_protocol::UpdateStatusEvent>(*e.event));
        return out;
    }
};

struct Frames {
    std::mutex mu;
    std::vector<json> frames;
    au::StatusFrameSender sender() {
        return [this](json j) {
            std::lock_guard lock(mu);
            frames.push_back(std::move(j));
            return true;
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& f : frames) out.push_back(f["status"]);
        return out;
    }
};

json offer(std::string version, json use_apt = true) {
    return json{{"useApt", use_apt}, {"latestVersion", std::move(version)}};
}

}  // namespace

TEST(SelfUpdateDecisions, VersionOrder) {
    struct {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"1.0.76", "1.0.75", true},
        {"1.0.75", "1.0.76", false},
        {"1.0.75", "1.0.75", false},
        {"1.10.0", "1.9.9", true},
        {"1.0.0", "1.0.0-rc.1", true},
        {"1.0.0-rc.2", "1.0.0-rc.10", false},
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"1.0.0-1", "1.0.0-alpha", false},
        {"1.0.0+2", "1.0.0+1", true},
        {"1.0.0+1", "1.0.0", true},
        {" 1.0.76 ", "1.0.75", true},
        {"1.0", "0.9.0", false},
        {"v1.0.76", "1.0.75", false},
        {"01.0.76", "1.0.75", false},
        {"1.0.76", "garbage", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(au::version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The server sends its offer in every heartbeat answer: a downgrade offered over and over is
// told a few times a minute, not once per answer.
TEST(SelfUpdateDecisions, ADowngradeOfferedOverAndOverIsToldAFewTimesAMinute) {
    const au::MonoTime t0{std::chrono::seconds(1000)};
    rmm_base::log::ScopedCapture logs;
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(au::should_attempt_update(offer("1.0.1"), "1.0.75", t0, std::nullopt),
                  std::nullopt);
    const auto told = logs.with_event("auto_update.downgrade_rejected").size();
    EXPECT_GE(told, 1u);
    EXPECT_LE(told, rmm_base::log::RecordBudget::Limits{}.records);
}

TEST(SelfUpdateDecisions, OffersAndCommandsWithDrivenClock) {
    const au::MonoTime t0{std::chrono::seconds(1000)};
    const std::string cur = "1.0.75";
    rmm_base::log::ScopedCapture logs;
    // Offers that start nothing and log nothing.
    for (const json& o : {offer(cur), offer("1.0.76", "true"), offer("1.0.76", 1), json("x"),
                          json{{"useApt", true}, {"latestVersion", 176}}, json{{"useApt", true}}}) {
        EXPECT_EQ(au::should_attempt_update(o, cur, t0, std::nullopt), std::nullopt) << o.dump();
    }
    EXPECT_TRUE(logs.records().empty());
    // Refused as downgrades (logged).
    for (const char* v : {"1.0", "v1.0.76", "1.0.74"})
        EXPECT_EQ(au::should_attempt_update(offer(v), cur, t0, std::nullopt), std::nullopt) << v;
    EXPECT_EQ(logs.with_event("auto_update.downgrade_rejected").size(), 3u);
    // Trimmed for the comparison only: the plan carries the text as received. The running
    // version with blanks around it differs byte for byte and is not newer: a downgrade.
    EXPECT_EQ(au::should_attempt_update(offer("  1.0.76 "), cur, t0, std::nullopt),
              (au::UpdatePlan{"  1.0.76 ", "veltrane-agent-server"}));
    EXPECT_EQ(au::should_attempt_update(offer(" 1.0.75"), cur, t0, std::nullopt), std::nullopt);
    EXPECT_EQ(logs.with_event("auto_update.downgrade_rejected").size(), 4u);
    // The package named by the offer is the one upgraded, unchanged; a non-text one is the
    // agent's own.
    json other = offer("1.0.76");
    other["packageName"] = "veltrane-agent-server-edge";
    EXPECT_EQ(au::should_attempt_update(other, cur, t0, std::nullopt),
              (au::UpdatePlan{"1.0.76", "veltrane-agent-server-edge"}));
    other["packageName"] = 5;
    EXPECT_EQ(au::should_attempt_update(other, cur, t0, std::nullopt),
              (au::UpdatePlan{"1.0.76", "veltrane-agent-server"}));
    // A backed-off " 1.0.76 " blocks exactly that text.
    std::optional<au::BackoffEntry> spaced;
    au::record_failure(spaced, " 1.0.76 ", t0);
    EXPECT_EQ(au::should_attempt_update(offer(" 1.0.76 "), cur, t0 + 1s, spaced), std::nullopt);
    EXPECT_TRUE(au::should_attempt_update(offer("1.0.76"), cur, t0 + 1s, spaced).has_value());

    // Back-off: 60/300/900/3600 s for one version, reset by another.
    std::optional<au::BackoffEntry> b;
    const std::int64_t want[] = {60, 300, 900, 3600, 3600};
    for (std::int64_t w : want) {
        const auto e = au::record_failure(b, "1.0.76", t0);
        EXPECT_EQ(e.until - t0, std::chrono::seconds(w));
    }
    EXPECT_EQ(b->attempts, 5u);
    EXPECT_EQ(au::should_attempt_update(offer("1.0.76"), cur, t0 + 3599s, b), std::nullopt);
    EXPECT_TRUE(au::should_attempt_update(offer("1.0.76"), cur, t0 + 3600s, b).has_value());
    EXPECT_TRUE(au::should_attempt_update(offer("1.0.77"), cur, t0, b).has_value());
    EXPECT_FALSE(au::should_dispatch_update("1.0.76", cur, t0 + 10s, b));
    EXPECT_TRUE(au::should_dispatch_update("1.0.77", cur, t0 + 10s, b));
    EXPECT_FALSE(au::should_dispatch_update("", cur, t0, std::nullopt));
    EXPECT_FALSE(au::should_dispatch_update(cur, cur, t0, std::nullopt));
    EXPECT_FALSE(au::should_dispatch_update("1.0.1", cur, t0, std::nullopt));
    EXPECT_EQ(au::record_failure(b, "1.0.77", t0).attempts, 1u);
}

namespace {

// Both roads over an upgrade function that waits for a release and then fails or succeeds.
struct Roads {
    std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create({}));
    rmm_agent_api::ManualClock clock;
    std::mutex mu;
    std::vector<std::string> started;  // "pkg=version id"
    std::atomic<bool> release{false};
    std::atomic<bool> fail{true};
    RecordingPublisher publisher;
    std::shared_ptr<rmm_agent_api::LinkSlot> context = std::make_shared<rmm_agent_api::LinkSlot>();
    std::filesystem::path relay_url_file =
        std::filesystem::temp_directory_path() / ("relay-" + std::to_string(::getpid()) + ".txt");
    std::shared_ptr<au::AutoUpdateConfig> config = std::make_shared<au::AutoUpdateConfig>();
    std::shared_ptr<au::AutoUpdateState> nats_state = std::make_shared<au::AutoUpdateState>();

    Roads() {
        config->upgrade.running_version = "1.0.75";
        config->upgrade.link = context;
        config->time = &clock;
        config->relay_url_pushed = [file = relay_url_file](std::string_view url) {
            rmm_nats_transport::relay_url::store_pushed_relay_url(url, file, "heartbeat");
        };
        config->upgrade_fn = [this](std::string pkg, std::string version, std::string id,
                                    std::optional<au::StatusFrameSender>)
            -> boost::asio::awaitable<tl::expected<void, std::string>> {
            {
                std::lock_guard lock(mu);
                started.push_back(pkg + "=" + version + " " + id);
            }
            while (!release.load()) co_await rt::sleep(5ms);
            if (fail.load()) co_return tl::unexpected(std::string("apt-get install exit 100"));
            co_return tl::expected<void, std::string>{};
        };
        EXPECT_TRUE(context->set(std::make_shared<rmm_agent_api::LinkPublisher>(
            std::shared_ptr<rmm_agent_api::EventPublisher>(&publisher,
                                                           [](rmm_agent_api::EventPublisher*) {}),
            rmm_agent_api::Subjects{"t1", "a1"})));
    }
    ~Roads() { std::filesystem::remove(relay_url_file); }

    // Runs `f` on the runtime and waits for it.
    template <class F>
    void on_runtime(F f) {
        auto body = [&]() -> boost::asio::awaitable<void> {
            f(co_await boost::asio::this_coro::executor);
            co_return;
        };
        runtime->block_on(body());
    }
    void settle(const std::shared_ptr<au::AutoUpdateState>& s) {
        release = true;
        for (int i = 0; i < 400 && s->in_progress->load(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(s->in_progress->load());
        release = false;
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return started.size();
    }
};

rmm_protocol::CommandReply update_cmd(rmm_agent_api::HandlerRegistry& registry,
                                      rt::Runtime& runtime, std::string version,
                                      std::string id = "") {
    rmm_protocol::CommandEnvelope env;
    env.correlation_id = "c-9";
    rmm_protocol::UpdateCommand cmd;
    cmd.version = std::move(version);
    cmd.update_id = std::move(id);
    env.command = cmd;
    struct NoPublisher final : rmm_agent_api::EventPublisher {
        boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
            std::string, rmm_agent_api::Bytes) override {
            co_return tl::expected<void, rmm_agent_api::PublishError>{};
        }
        std::int64_t max_payload() const override { return 1; }
    } publisher;
    const rmm_agent_api::Subjects subjects{"t1", "a1"};
    const rmm_agent_api::ManualClock clock;
    auto body = [&]() -> boost::asio::awaitable<rmm_protocol::CommandReply> {
        auto ex = co_await boost::asio::this_coro::executor;
        rmm_agent_api::CommandContext ctx{env, ex, publisher, subjects, clock};
        auto op = (*registry.find(rmm_agent_api::command_tag<rmm_protocol::UpdateCommand>()))(ctx);
        auto reply = co_await std::move(op);
        co_return reply;
    };
    return runtime.block_on(body());
}

}  // namespace

TEST(SelfUpdateRoads, InProgressBackoffAndBothRoadsAtOnce) {
    Roads r;
    Frames frames;
    rt::Executor ex = r.runtime->executor();
    au::AutoUpdateDispatcher dispatcher(ex, r.config);
    rmm_agent_api::HandlerRegistry registry;
    rmm_self_update::register_update_handler(
        registry,
        {.running_version = "1.0.75", .gate = au::make_update_gate(ex, r.config, r.nats_state)});
    const json hb{{"agentUpdate", offer("1.0.76")}};

    rmm_base::log::ScopedCapture logs;
    dispatcher.dispatch("heartbeat_response", hb, frames.sender());
    dispatcher.dispatch("heartbeat_response", hb, frames.sender());  // skipped: in progress
    dispatcher.dispatch("response", hb, frames.sender());            // not a heartbeat
    // The NATS road is independent.
    const auto started = update_cmd(registry, *r.runtime, " 1.0.76 ");
    EXPECT_EQ(started.status, static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Completed));
    const auto busy = update_cmd(registry, *r.runtime, "1.0.76", "u-2");
    EXPECT_EQ(busy.status, static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Completed));
    for (int i = 0; i < 200 && r.count() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.count(), 2u);
    EXPECT_EQ(logs.with_event("auto_update.skip.in_progress").size(), 1u);
    EXPECT_EQ(logs.with_event("auto_update.nats.start").size(), 1u);
    r.settle(dispatcher.state());
    r.settle(r.nats_state);
    {
        std::lock_guard lock(r.mu);
        EXPECT_EQ(r.started, (std::vector<std::string>{"veltrane-agent-server=1.0.76 apt:1.0.76",
                                                       "veltrane-agent-server=1.0.76 apt:1.0.76"}));
    }
    // Each failure reported "failed" once; the websocket frame only on its road.
    EXPECT_EQ(frames.frames.size(), 1u);
    EXPECT_EQ(frames.frames[0], (json{{"status", "failed"},
                                      {"fromVersion", "1.0.75"},
                                      {"toVersion", "1.0.76"},
                                      {"errorMessage", "apt-get install exit 100"}}));
    const auto statuses = r.publisher.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].state, 6);
    EXPECT_EQ(statuses[0].error_message, "apt-get install exit 100");
    EXPECT_EQ(statuses[0].target_version, "apt:1.0.76");  // field 1: the update id
    const auto set = logs.with_event("auto_update.backoff_set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].field("retry_in_s"), "60");

    // Backed off on both roads; another version goes at once.
    dispatcher.dispatch("heartbeat_response", hb, frames.sender());
    (void)update_cmd(registry, *r.runtime, "1.0.76");
    EXPECT_EQ(r.count(), 2u);
    r.clock.advance(61s);
    r.fail = false;
    dispatcher.dispatch("heartbeat_response", hb, frames.sender());
    r.settle(dispatcher.state());
    EXPECT_EQ(r.count(), 3u);
    EXPECT_TRUE(logs.has_event("auto_update.completed_in_process"));
    {
        std::lock_guard lock(dispatcher.state()->mu);
        EXPECT_FALSE(dispatcher.state()->backoff.has_value());
    }
    // Bad input on the command road: rejected, nothing runs.
    const auto empty = update_cmd(registry, *r.runtime, "   ");
    EXPECT_EQ(empty.error_code, "UPDATE_NO_VERSION");
    EXPECT_EQ(r.count(), 3u);
}

TEST(SelfUpdateRoads, AnOfferIsAttemptedBackedOffAndReportedAsReceived) {
    Roads r;
    Frames frames;
    au::AutoUpdateDispatcher dispatcher(r.runtime->executor(), r.config);
    json spaced = offer(" 1.0.76 ");
    spaced["packageName"] = "veltrane-agent-server-edge";
    rmm_base::log::ScopedCapture logs;
    dispatcher.dispatch("heartbeat_response", json{{"agentUpdate", spaced}}, frames.sender());
    r.settle(dispatcher.state());
    {
        std::lock_guard lock(r.mu);
        EXPECT_EQ(r.started,
                  (std::vector<std::string>{"veltrane-agent-server-edge= 1.0.76  apt: 1.0.76 "}));
    }
    ASSERT_EQ(frames.frames.size(), 1u);
    EXPECT_EQ(frames.frames[0]["toVersion"], " 1.0.76 ");
    {
        std::lock_guard lock(dispatcher.state()->mu);
        ASSERT_TRUE(dispatcher.state()->backoff.has_value());
        EXPECT_EQ(dispatcher.state()->backoff->version, " 1.0.76 ");
    }
    const auto started = logs.with_event("auto_update.start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("target"), " 1.0.76 ");
    EXPECT_EQ(started[0].field("pkg"), "veltrane-agent-server-edge");
}

TEST(SelfUpdateRoads, RelayUrlFromHeartbeat) {
    Roads r;
    Frames frames;
    au::AutoUpdateDispatcher dispatcher(r.runtime->executor(), r.config);
    rmm_base::log::ScopedCapture logs;
    const json hb{{"remoteConfig", {{"natsRelayUrl", " wss://relay.example.test/nats "}}}};
    dispatcher.dispatch("heartbeat_response", hb, frames.sender());
    dispatcher.dispatch("heartbeat_response", hb, frames.sender());
    dispatcher.dispatch("heartbeat_response",
                        json{{"remoteConfig", {{"natsRelayUrl", "http://bad"}}}}, frames.sender());
    EXPECT_EQ(logs.with_event("nats.relay_url.persisted").size(), 1u);
    std::ifstream in(r.relay_url_file);
    std::string stored;
    std::getline(in, stored);
    EXPECT_EQ(stored, "wss://relay.example.test/nats");
}

namespace {

// A directory of stub programs that log their argv and exit as told.
struct Stubs {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("su-stubs-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Stubs() {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "bin");
    }
    ~Stubs() { std::filesystem::remove_all(dir); }
    void program(const std::string& name, const std::string& body) {
        const auto p = dir / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> " << (dir / "log").string()
                         << "\n"
                         << body << "\n";
        ::chmod(p.c_str(), 0755);
    }
    std::vector<std::string> log() const {
        std::ifstream in(dir / "log");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::vector<std::string> env() const {
        return {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"};
    }
};

tl::expected<void, std::string> upgrade(au::UpgradeConfig& cfg, Frames& frames,
                                        std::optional<au::StatusFrameSender> sender = {}) {
    auto runtime = rt::Runtime::create({});
    cfg.running_version = "1.0.75";
    cfg.unit_name = "veltrane-self-update-1.scope";
    if (!sender) sender = frames.sender();
    return (*runtime)->block_on(
        au::run_self_upgrade("veltrane-agent-server", "1.0.76", "apt:1.0.76", *sender, cfg));
}

}  // namespace

TEST(SelfUpgrade, AptRoads) {
    auto no_nats = std::make_shared<rmm_agent_api::LinkSlot>();
    const std::string sr =
        "systemd-run --scope --collect --no-block --unit=veltrane-self-update-1.scope "
        "--slice=system.slice --property=KillMode=process --property=TimeoutStopSec=300 --quiet "
        "-- apt-get install -y --only-upgrade -o Dpkg::Lock::Timeout=60 -o "
        "Dpkg::Options::=--force-confold -o Dpkg::Options::=--force-confdef -- "
        "veltrane-agent-server=1.0.76";
    const std::string refresh =
        "apt-get -o Dir::Etc::SourceList=/etc/apt/sources.list.d/veltrane.list -o "
        "Dir::Etc::SourceParts=- update -y";
    const std::string inproc =
        "apt-get install -y --only-upgrade -o Dpkg::Lock::Timeout=60 -o "
        "Dpkg::Options::=--force-confold -o Dpkg::Options::=--force-confdef -- "
        "veltrane-agent-server=1.0.76";
    {
        // Detached and started: downloading, installing, nothing more. The package tools get
        // the agent's environment as it is (nothing added).
        Stubs s;
        s.program("apt-get", "[ -z \"${DEBIAN_FRONTEND+set}\" ] || exit 9");
        s.program("systemd-run", "[ -z \"${DEBIAN_FRONTEND+set}\" ] || exit 9");
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.env = s.env();
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Apt; };
        EXPECT_TRUE(upgrade(cfg, frames).has_value());
        EXPECT_EQ(s.log(), (std::vector<std::string>{refresh, sr}));
        EXPECT_EQ(frames.names(), (std::vector<std::string>{"downloading", "installing"}));
    }
    {
        // Any non-zero exit of systemd-run (here the install inside the scope exits 100):
        // detached_failed with its exit code and error output, then the in-process install,
        // whose failure is the error.
        Stubs s;
        s.program("apt-get",
                  "[ \"$1\" = install ] && { echo 'E: still broken' >&2; exit 100; }; exit 0");
        s.program("systemd-run", "echo 'E: broken' >&2; exit 100");
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.env = s.env();
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Apt; };
        rmm_base::log::ScopedCapture logs;
        auto r = upgrade(cfg, frames);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "apt-get install exit exit status: 100: E: still broken");
        EXPECT_EQ(s.log(), (std::vector<std::string>{refresh, sr, inproc}));
        const auto failed = logs.with_event("auto_update.apt.detached_failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].message,
                  "systemd-run rejected; falling back to in-process apt (fragile)");
        EXPECT_EQ(failed[0].field("exit_code"), "100");
        EXPECT_EQ(failed[0].field("stderr"), "E: broken");
        EXPECT_EQ(frames.names(), (std::vector<std::string>{"downloading", "installing"}));
    }
    {
        // systemd-run's own refusal: the in-process install, then "completed".
        Stubs s;
        s.program("apt-get", "exit 0");
        s.program(
            "systemd-run",
            "echo 'System has not been booted with systemd as init system (PID 1). Can'\"'\"'t "
            "operate.' >&2; echo 'Failed to create bus connection: Host is down' >&2; exit 1");
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.env = s.env();
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Apt; };
        rmm_base::log::ScopedCapture logs;
        EXPECT_TRUE(upgrade(cfg, frames).has_value());
        EXPECT_EQ(s.log(), (std::vector<std::string>{refresh, sr, inproc}));
        EXPECT_EQ(frames.names(),
                  (std::vector<std::string>{"downloading", "installing", "completed"}));
        EXPECT_EQ(logs.with_event("auto_update.apt.detached_failed").size(), 1u);
    }
    {
        // No systemd-run at all; a failing refresh stops before any install.
        Stubs s;
        s.program("apt-get", "echo 'E: Failed to fetch' >&2; exit 100");
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.env = std::vector<std::string>{"PATH=" + (s.dir / "bin").string()};
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Apt; };
        auto r = upgrade(cfg, frames);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "apt-get update exit exit status: 100: E: Failed to fetch");
        EXPECT_EQ(s.log(), (std::vector<std::string>{refresh}));
    }
    {
        // The package and version of an offer reach apt-get as received, after "--", so a
        // name that looks like an option stays a package name.
        Stubs s;
        s.program("apt-get", "exit 0");
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.env = std::vector<std::string>{"PATH=" + (s.dir / "bin").string()};
        cfg.link = no_nats;
        cfg.running_version = "1.0.75";
        cfg.package_manager = [] { return rmm_common::PackageManager::Apt; };
        auto runtime = rt::Runtime::create({});
        auto r = (*runtime)->block_on(au::run_self_upgrade(
            "-oAPT::Update::Pre-Invoke::=true", " 1.0.76 ", "apt: 1.0.76 ", frames.sender(), cfg));
        EXPECT_TRUE(r.has_value());
        ASSERT_EQ(s.log().size(), 2u);
        EXPECT_EQ(s.log()[1],
                  "apt-get install -y --only-upgrade -o Dpkg::Lock::Timeout=60 -o "
                  "Dpkg::Options::=--force-confold -o Dpkg::Options::=--force-confdef -- "
                  "-oAPT::Update::Pre-Invoke::=true= 1.0.76 ");
    }
    {
        // A hanging install is killed at its deadline.
        Stubs s;
        s.program("apt-get", "[ \"$1\" = install ] && /bin/sleep 30; exit 0");
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.env = std::vector<std::string>{"PATH=" + (s.dir / "bin").string()};
        cfg.install_deadline = std::chrono::seconds(1);
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Apt; };
        auto r = upgrade(cfg, frames);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "apt-get install timed out after 1 s");
    }
    {
        // A hanging refresh of the agent's source list too: nothing is installed.
        Stubs s;
        s.program("apt-get", "[ \"$3\" = update ] || [ \"$5\" = update ] && /bin/sleep 30; exit 0");
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.env = std::vector<std::string>{"PATH=" + (s.dir / "bin").string()};
        cfg.refresh_deadline = std::chrono::seconds(1);
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Apt; };
        auto r = upgrade(cfg, frames);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "apt-get update timed out after 1 s");
        EXPECT_EQ(s.log(), (std::vector<std::string>{refresh}));
        EXPECT_EQ(frames.names(), (std::vector<std::string>{"downloading"}));
    }
}

TEST(SelfUpgrade, RpmAndZypperRoads) {
    auto no_nats = std::make_shared<rmm_agent_api::LinkSlot>();
    {
        // yum host (no dnf path): cache expired, no --refresh, "--" before the package.
        Stubs s;
        s.program("yum", "exit 0");
        s.program("systemd-run", "echo 'Failed to connect to bus' >&2; exit 1");
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.dnf_path = s.dir / "no-dnf";
        cfg.env = s.env();
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Dnf; };
        EXPECT_TRUE(upgrade(cfg, frames).has_value());
        EXPECT_EQ(s.log(),
                  (std::vector<std::string>{
                      "yum clean expire-cache",
                      "systemd-run --scope --collect --no-block "
                      "--unit=veltrane-self-update-1.scope --slice=system.slice "
                      "--property=KillMode=process --property=TimeoutStopSec=300 --quiet -- yum -y "
                      "--disablerepo=* --enablerepo=veltrane upgrade -- veltrane-agent-server",
                      "yum clean expire-cache",
                      "yum -y --disablerepo=* --enablerepo=veltrane upgrade -- "
                      "veltrane-agent-server"}));
        EXPECT_EQ(frames.names(),
                  (std::vector<std::string>{"downloading", "installing", "completed"}));
    }
    {
        // dnf: systemd-run exits 1 whatever the reason: detached_failed, then the in-process
        // upgrade, which succeeds.
        Stubs s;
        s.program("dnf", "exit 0");
        s.program("systemd-run", "exit 1");
        std::ofstream(s.dir / "dnf-marker") << "";
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.dnf_path = s.dir / "dnf-marker";
        cfg.env = s.env();
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Dnf; };
        rmm_base::log::ScopedCapture logs;
        EXPECT_TRUE(upgrade(cfg, frames).has_value());
        ASSERT_EQ(s.log().size(), 2u);
        EXPECT_NE(s.log()[0].find("--refresh upgrade -- veltrane-agent-server"), std::string::npos);
        EXPECT_EQ(s.log()[1],
                  "dnf -y --disablerepo=* --enablerepo=veltrane --refresh upgrade -- "
                  "veltrane-agent-server");
        const auto failed = logs.with_event("auto_update.dnf.detached_failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].field("exit_code"), "1");
        EXPECT_EQ(frames.names(),
                  (std::vector<std::string>{"downloading", "installing", "completed"}));
    }
    {
        Stubs s;
        Frames frames;
        au::UpgradeConfig cfg;
        cfg.env = s.env();
        cfg.link = no_nats;
        cfg.package_manager = [] { return rmm_common::PackageManager::Zypper; };
        auto r = upgrade(cfg, frames);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "self-update not supported on zypper-based distros yet");
        EXPECT_TRUE(frames.names().empty());
        EXPECT_TRUE(s.log().empty());
    }
}

TEST(UpdateStatus, EncodingAndLinks) {
    auto runtime = rt::Runtime::create({});
    Frames frames;
    RecordingPublisher publisher;
    rmm_agent_api::LinkSlot ctx;
    // Before the link: the websocket only.
    (*runtime)->block_on(au::send_status("u1", "downloading", "1.0.75", "1.0.76", frames.sender(),
                                         std::nullopt, &ctx));
    EXPECT_TRUE(publisher.statuses().empty());
    ASSERT_TRUE(ctx.set(std::make_shared<rmm_agent_api::LinkPublisher>(
        std::shared_ptr<rmm_agent_api::EventPublisher>(&publisher,
                                                       [](rmm_agent_api::EventPublisher*) {}),
        rmm_agent_api::Subjects{"t1", "a1"})));
    for (const char* s : {"completed", "Completed", "installing"})
        (*runtime)->block_on(
            au::send_status("u1", s, "1.0.75", "1.0.76", std::nullopt, std::nullopt, &ctx));
    (*runtime)->block_on(au::send_status("u1", "failed", "1.0.75", "1.0.76", frames.sender(),
                                         std::string("E"), &ctx));
    const auto st = publisher.statuses();
    ASSERT_EQ(st.size(), 4u);
    EXPECT_EQ(publisher.sent[0].first, "tenant.t1.agent.a1.event.update_status");
    EXPECT_EQ(std::make_pair(st[0].state, st[0].progress_percent), std::make_pair(5, 100u));
    EXPECT_EQ(std::make_pair(st[1].state, st[1].progress_percent), std::make_pair(0, 0u));
    EXPECT_EQ(std::make_pair(st[2].state, st[2].progress_percent), std::make_pair(3, 75u));
    EXPECT_EQ(st[3].state, 6);
    EXPECT_EQ(st[3].error_message, "E");
    EXPECT_EQ(st[0].error_message, "");
    ASSERT_EQ(frames.frames.size(), 2u);
    EXPECT_TRUE(frames.frames[0]["errorMessage"].is_null());
    EXPECT_EQ(frames.frames[1]["errorMessage"], "E");
    EXPECT_FALSE(frames.frames[1].contains("updateId"));
}
