// The poll cycle against the kit's fake control plane (short periods), and a run's progress
// over the fake command websocket.
#include <rmm_base/sandbox/policy.hpp>
#include <rmm_scripts/executor.hpp>
#include <rmm_scripts/progress.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <rmm_base/crypto.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/stepped_clock.hpp>
#include <rmm_base/time_source.hpp>
#include <rmm_commandws/best_effort.hpp>
#include <rmm_commandws/client.hpp>
#include <rmm_commandws/heartbeat.hpp>
#include <rmm_commandws/token_providers.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/fake_relay_ws.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace fs = std::filesystem;
namespace ex = rmm_scripts::executor;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgent = "agent-1";
constexpr const char* kPending = "/api/remote/agents/agent-1/scripts/pending";

class StaticTokens final : public rmm_scripts::api::TokenProvider {
  public:
    boost::asio::awaitable<tl::expected<std::string, rmm_common::error::RmmError>> get_token()
        override {
        co_return std::string("tok");
    }
};

// Emits nothing and, when asked, never returns from "fetching" (a run that hangs).
class HangingSink final : public rmm_scripts::progress::ProgressSink {
  public:
    explicit HangingSink(bool hang) : hang_(hang) {}
    boost::asio::awaitable<tl::expected<void, rmm_common::error::RmmError>> emit(
        rmm_scripts::progress::ProgressEvent) override {
        if (hang_) co_await rt::sleep(1h);
        co_return tl::expected<void, rmm_common::error::RmmError>{};
    }

  private:
    bool hang_;
};

std::string uuid(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "7d2e3f40-5a6b-4c7d-9e8f-%012d", n);
    return id;
}

std::string job(const std::string& id, const std::string& shell, const std::string& body,
                int timeout = 30) {
    nlohmann::json j = {{"id", id},
                        {"shell", shell},
                        {"content", body},
                        {"timeout_seconds", timeout},
                        {"run_as", "system"}};
    return j.dump();
}

// The loop's failed polls and nudges, in the order they were logged.
std::vector<std::string> failed_polls_and_nudges(const rmm_base::log::ScopedCapture& capture) {
    std::vector<std::string> order;
    for (const auto& r : capture.records()) {
        const auto event = r.event();
        if (event == "script.poll.err" || event == "script.poll.nudge") order.push_back(event);
    }
    return order;
}

// Of a round that polled at once, took one nudge while its first poll failed and was then ended:
// whether the nudge was served before the next tick's poll (the first poll's failure first and one
// nudge in all, checked).
bool nudge_served_first(const rmm_base::log::ScopedCapture& capture) {
    const auto order = failed_polls_and_nudges(capture);
    EXPECT_GE(order.size(), 4u);
    if (order.size() < 2) return false;
    EXPECT_EQ(order[0], "script.poll.err");
    EXPECT_EQ(std::count(order.begin(), order.end(), "script.poll.nudge"), 1);
    return order[1] == "script.poll.nudge";
}

class PollTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = rt::Runtime::create({4, 8});
        ASSERT_TRUE(r);
        runtime_ = std::move(*r);
        dir_ = fs::temp_directory_path() /
               ("poll-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        cp_.stop();
        runtime_.reset();
        fs::remove_all(dir_);
    }
    ex::ExecutorConfig config(bool hang = false, const std::string& base_suffix = "/api/",
                              const std::string& base = {}) {
        auto p = rmm_base::sandbox::policy::parse_policy(
            rmm_base::sandbox::policy::builtin_policy_yaml());
        auto client = rmm_scripts::api::ApiClient::create(
            (base.empty() ? cp_.base_url() : base) + base_suffix, std::make_shared<StaticTokens>());
        EXPECT_TRUE(client);
        auto cfg = ex::ExecutorConfig::with_defaults(
            std::make_shared<rmm_base::sandbox::types::Policy>(*p),
            std::make_shared<HangingSink>(hang), *client);
        cfg.transcripts_dir = (dir_ / "transcripts").string();
        const fs::path root = dir_ / "slice";
        // A stand-in group: a plain directory with a cgroup.procs file.
        cfg.make_scope = [root](const std::string&, const std::string& id,
                                const rmm_base::sandbox::types::CgroupLimits&)
            -> tl::expected<rmm_base::sandbox::cgroup::Scope, rmm_common::error::RmmError> {
            const fs::path d = root / ("execution-" + id + ".scope");
            fs::create_directories(d);
            std::ofstream(d / "cgroup.procs") << "";
            return rmm_base::sandbox::cgroup::Scope::adopt(d, id);
        };
        return cfg;
    }
    std::vector<rmm_testing::RecordedRequest> posts() {
        std::vector<rmm_testing::RecordedRequest> out;
        for (auto& r : cp_.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }
    std::vector<double> pending_times(Clock::time_point t0) {
        std::lock_guard lk(mu_);
        std::vector<double> out;
        for (auto t : fetch_times_) out.push_back(std::chrono::duration<double>(t - t0).count());
        return out;
    }
    // GET pending answered with `bodies` in turn (the last repeats), the first after `delay`.
    void serve_pending(const std::vector<std::string>& bodies,
                       std::chrono::milliseconds first_delay = 0ms) {
        cp_.route("GET", kPending,
                  [this, bodies, first_delay](const rmm_testing::RecordedRequest&) {
                      std::lock_guard lk(mu_);
                      fetch_times_.push_back(Clock::now());
                      const std::size_t i = std::min(fetch_times_.size() - 1, bodies.size() - 1);
                      auto resp = FakeResponse::json(200, bodies[i]);
                      if (fetch_times_.size() == 1) resp.delay = first_delay;
                      return resp;
                  });
    }

    // The executor's clock where a test reads a run's duration: it moves only when told.
    rmm_base::ManualClock clock_;
    FakeControlPlane cp_;
    std::unique_ptr<rt::Runtime> runtime_;
    fs::path dir_;
    std::mutex mu_;
    std::vector<Clock::time_point> fetch_times_;
};

TEST_F(PollTest, OutcomesOfOnePoll) {
    const std::string good = uuid(1), shell = uuid(2), refused = uuid(3);
    serve_pending({"[" + job(good, "bash", "printf a\nexit 3\n") + "," + job(shell, "zsh", "true") +
                   R"(,"not a job",)" + job(refused, "pwsh", "true") + "," +
                   job("job/../7 x", "bash", "true") + "]"});
    cp_.respond("POST", "/api/remote/agents/", FakeResponse::json(200, "{}"));
    // The run's duration is read on the executor's clock: 2 s pass on it while the run's
    // output comes, however long the machine takes.
    auto cfg = config();
    cfg.time = &clock_;
    cfg.output_observer = [this,
                           moved = std::make_shared<std::atomic<bool>>(false)](std::string_view) {
        if (!moved->exchange(true)) clock_.advance(2s);
    };
    ex::Executor executor(cfg);
    rmm_base::log::ScopedCapture capture;
    auto r = runtime_->block_on(executor.poll_once(kAgent));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].exit_code, 3);
    const auto p = posts();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].path, "/api/remote/agents/agent-1/scripts/" + good + "/result");
    EXPECT_EQ(p[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(p[0].body,
              R"({"exitCode":3,"stdout":"a\n","stderr":"","durationSeconds":2,"timeout":false})");
    EXPECT_EQ(p[1].path, "/api/remote/agents/agent-1/scripts/" + shell + "/result");
    EXPECT_EQ(
        p[1].body,
        R"({"exitCode":-1,"stdout":"","stderr":"","durationSeconds":0,"errorMessage":"script error: api: unknown shell 'zsh'","timeout":false})");
    EXPECT_EQ(
        p[2].body,
        R"({"exitCode":-1,"stdout":"","stderr":"","durationSeconds":0,"errorMessage":"script error: policy: interpreter pwsh not enabled","timeout":false})");
    // An id that is not a UUID goes through the run like any other (the policy refuses it)
    // and its result is posted once, the id kept inside its one path segment.
    EXPECT_EQ(p[3].target, "/api/remote/agents/agent-1/scripts/job%2F..%2F7%20x/result");
    EXPECT_EQ(
        p[3].body,
        R"({"exitCode":-1,"stdout":"","stderr":"","durationSeconds":0,"errorMessage":"script error: policy: execution_id \"job/../7 x\" is not a canonical UUID","timeout":false})");
    EXPECT_EQ(capture.with_event("script.job.invalid").size(), 2u);
    EXPECT_TRUE(capture.with_event("script.result.not_posted").empty());
    EXPECT_EQ(capture.with_event("script.execute.err").size(), 2u);  // refused, non-UUID id
    EXPECT_FALSE(fs::exists(dir_ / "transcripts" / "job"));
    EXPECT_FALSE(fs::exists(dir_ / "slice" / "execution-job"));
    EXPECT_EQ(cp_.requests()[0].header("User-Agent"), "veltrane-agent-server/rmm-scripts");
}

TEST_F(PollTest, FetchFailuresAndEmptyList) {
    ex::Executor executor(config(false, "/api///"));
    cp_.respond_sequence("GET", kPending,
                         {FakeResponse::json(503, "[]"), FakeResponse::json(200, ""),
                          FakeResponse::json(200, "[]")});
    auto a = runtime_->block_on(executor.poll_once(kAgent));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().to_string(),
              "script error: api: fetch_pending status 503 Service Unavailable");
    auto b = runtime_->block_on(executor.poll_once(kAgent));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().to_string().rfind("script error: api: fetch_pending json: ", 0), 0u);
    auto c = runtime_->block_on(executor.poll_once(kAgent));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->empty());
    EXPECT_TRUE(posts().empty());
    for (const auto& req : cp_.requests()) EXPECT_EQ(req.target, kPending);
}

TEST_F(PollTest, AHostileAgentIdStaysOneSegment) {
    const std::string hostile = "ho/../../admin/x?y=1#";
    const std::string agent = "/api/remote/agents/ho%2F..%2F..%2Fadmin%2Fx%3Fy%3D1%23";
    cp_.respond("GET", agent + "/scripts/pending", FakeResponse::json(200, "[]"));
    cp_.respond("POST", agent + "/scripts/", FakeResponse::json(200, "{}"));
    auto client = rmm_scripts::api::ApiClient::create(cp_.base_url() + "/api/",
                                                      std::make_shared<StaticTokens>());
    ASSERT_TRUE(client);
    auto jobs = runtime_->block_on((*client)->fetch_pending(hostile));
    ASSERT_TRUE(jobs) << jobs.error().to_string();
    rmm_scripts::types::ScriptResult result;
    result.execution_id = uuid(7);
    auto posted = runtime_->block_on((*client)->post_result(hostile, result, "", "", std::nullopt));
    ASSERT_TRUE(posted) << posted.error().to_string();
    const auto reqs = cp_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, agent + "/scripts/pending");
    EXPECT_EQ(reqs[1].target, agent + "/scripts/" + uuid(7) + "/result");
}

TEST_F(PollTest, AJobStillListedRunsAgainAndIsPostedAgain) {
    // Nothing carries over between polls: a job the control plane lists again (a re-run under
    // the same id, or its store failing after it answered the post) runs and is posted each
    // time, whether its last post succeeded or failed. A job whose record cannot be read is
    // posted again with its error.
    const std::string id = uuid(10);
    const std::string bad = uuid(11);
    const fs::path marker = dir_ / "runs";
    serve_pending(
        {"[" + job(id, "bash", "echo run >> " + marker.string() + "\necho out\necho err >&2\n") +
         R"(,{"id":")" + bad + R"(","shell":"bash"}])"});
    cp_.respond_sequence("POST", "/api/remote/agents/",
                         {FakeResponse::json(200, "{}"), FakeResponse::json(200, "{}"),
                          FakeResponse::json(500, "{}"), FakeResponse::json(200, "{}")});
    auto cfg = config();
    cfg.time = &clock_;  // still: each run takes no time on it
    ex::Executor executor(cfg);
    rmm_base::log::ScopedCapture capture;
    for (int poll = 0; poll < 3; ++poll) {
        auto r = runtime_->block_on(executor.poll_once(kAgent));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->size(), 1u) << "poll " << poll;
    }
    std::ifstream in(marker);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "run\nrun\nrun\n");
    const std::string ran =
        R"({"exitCode":0,"stdout":"out\n","stderr":"err\n","durationSeconds":0,"timeout":false})";
    const std::string unread =
        R"({"exitCode":-1,"stdout":"","stderr":"","durationSeconds":0,"errorMessage":"script error: api: fetch_pending json: missing field `content`","timeout":false})";
    const auto p = posts();
    ASSERT_EQ(p.size(), 6u);
    for (std::size_t i = 0; i < p.size(); i += 2) {
        EXPECT_EQ(p[i].path, "/api/remote/agents/agent-1/scripts/" + id + "/result");
        EXPECT_EQ(p[i].body, ran);
        EXPECT_EQ(p[i + 1].path, "/api/remote/agents/agent-1/scripts/" + bad + "/result");
        EXPECT_EQ(p[i + 1].body, unread);
    }
    // The second poll's run was posted in vain (500): logged once, not sent again later.
    EXPECT_EQ(capture.with_event("script.post_result.err").size(), 1u);
    EXPECT_EQ(capture.with_event("script.job.invalid").size(), 3u);
}

TEST_F(PollTest, AJobListOfTwentyMebibytesIsReadWholeAndRun) {
    // One job carrying a script of 20 MiB (a long comment) listed with a small one: the whole
    // answer is read, both run, both are posted.
    const std::string big = "echo big\n#" + std::string(20u << 20, 'x') + "\n";
    const std::string list =
        "[" + job(uuid(40), "bash", big) + "," + job(uuid(41), "bash", "echo small") + "]";
    ASSERT_GT(list.size(), 20u << 20);
    serve_pending({list});
    cp_.respond("POST", "/api/remote/agents/", FakeResponse::json(200, "{}"));
    ex::Executor executor(config());
    auto r = runtime_->block_on(executor.poll_once(kAgent));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 2u);
    const auto p = posts();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].path, "/api/remote/agents/agent-1/scripts/" + uuid(40) + "/result");
    // The duration is left out: a busy machine may take a second over the big one.
    auto without_duration = [](const std::string& body) {
        auto j = nlohmann::json::parse(body);
        j.erase("durationSeconds");
        return j.dump();
    };
    EXPECT_EQ(without_duration(p[0].body),
              R"({"exitCode":0,"stderr":"","stdout":"big\n","timeout":false})");
    EXPECT_EQ(without_duration(p[1].body),
              R"({"exitCode":0,"stderr":"","stdout":"small\n","timeout":false})");
}

TEST_F(PollTest, AJobListThatNeverEndsFailsTheFetch) {
    // The list is held whole while it is read: an answer that never ends stops at the bound
    // (far above any real list) instead of taking the agent's memory. A body that cannot be
    // read fails as the body's error; a failing status stays the status's error.
    FakeResponse endless = FakeResponse::json(200, "");
    endless.endless_body = true;
    cp_.respond("GET", kPending, endless);
    // The bound lowered to 4 MiB (the production one is 256 MiB).
    auto bounded = rmm_scripts::api::ApiClient::create(
        cp_.base_url() + "/api/", std::make_shared<StaticTokens>(), {.max_list_bytes = 4u << 20});
    ASSERT_TRUE(bounded);
    auto cfg = config();
    cfg.api = *bounded;
    ex::Executor executor(cfg);
    auto r = runtime_->block_on(executor.poll_once(kAgent));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("script error: api: fetch_pending json: ", 0), 0u)
        << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("response too large"), std::string::npos)
        << r.error().to_string();
    EXPECT_TRUE(posts().empty());

    struct Case {
        unsigned status;
        std::string error;  // the start of the fetch's error
    };
    const Case cases[] = {
        {200, "script error: api: fetch_pending json: "},
        {503, "script error: api: fetch_pending status 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        // The head at once, the body long after the request's time-out, which leaves the
        // head seconds to come.
        FakeResponse slow = FakeResponse::json(c.status, "[]");
        slow.body_delay = 60s;
        cp_.respond("GET", kPending, slow);
        auto client = rmm_scripts::api::ApiClient::create(
            cp_.base_url() + "/api/", std::make_shared<StaticTokens>(), {.timeout = 10s});
        ASSERT_TRUE(client);
        auto jobs = runtime_->block_on((*client)->fetch_pending(kAgent));
        ASSERT_FALSE(jobs) << c.status;
        EXPECT_EQ(jobs.error().to_string().rfind(c.error, 0), 0u) << jobs.error().to_string();
    }
}

TEST_F(PollTest, AResultIsJudgedByItsStatusAloneWhateverBodyFollows) {
    // The answer's body is never read: a 2xx whose body is held back or never ends is a
    // success as soon as its head has come, far sooner than the request's own time-out.
    const std::string path = std::string("/api/remote/agents/") + kAgent + "/scripts/";
    struct Case {
        const char* name;
        unsigned status;
        bool endless;       // else: Content-Length sent, the body held back
        const char* error;  // none: success
    };
    const Case cases[] = {
        {"held body", 200, false, nullptr},
        {"endless body", 201, true, nullptr},
        {"held body, failing status", 503, false,
         "script error: api: post_result status 503 Service Unavailable"},
    };
    auto client = rmm_scripts::api::ApiClient::create(
        cp_.base_url() + "/api/", std::make_shared<StaticTokens>(), {.timeout = 120s});
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResponse answer = FakeResponse::json(c.status, std::string(4096, ' '));
        if (c.endless)
            answer.endless_body = true;
        else
            answer.body_delay = 1h;
        cp_.respond("POST", path, answer);
        rmm_scripts::types::ScriptResult result;
        result.execution_id = uuid(3);
        const auto started = Clock::now();
        auto posted =
            runtime_->block_on((*client)->post_result(kAgent, result, "out", "", std::nullopt));
        EXPECT_LT(Clock::now() - started, 60s);
        if (c.error) {
            ASSERT_FALSE(posted);
            EXPECT_EQ(posted.error().to_string(), c.error);
        } else {
            EXPECT_TRUE(posted) << posted.error().to_string();
        }
    }
    EXPECT_EQ(posts().size(), 3u);
}

TEST_F(PollTest, AScriptThatCannotJoinItsGroupDoesNotRun) {
    // A child that cannot place itself in its group would run without its limits and beyond
    // the reach of the group kill: it stops before the interpreter starts.
    auto cfg = config();
    const fs::path root = dir_ / "slice";
    cfg.make_scope = [root](const std::string&, const std::string& id,
                            const rmm_base::sandbox::types::CgroupLimits&)
        -> tl::expected<rmm_base::sandbox::cgroup::Scope, rmm_common::error::RmmError> {
        const fs::path d = root / ("execution-" + id + ".scope");
        fs::create_directories(d);
        // Every write to the list fails; the group is killed through cgroup.kill, as on a
        // current kernel, so the full device is never read.
        fs::create_symlink("/dev/full", d / "cgroup.procs");
        std::ofstream(d / "cgroup.kill") << "";
        return rmm_base::sandbox::cgroup::Scope::adopt(d, id);
    };
    ex::Executor executor(cfg);
    const fs::path marker = dir_ / "ran";
    rmm_base::sandbox::types::ExecSpec spec;
    spec.execution_id = uuid(60);
    spec.body = "touch " + marker.string() + "\n";
    spec.body_sha256 = rmm_base::crypto::sha256_hex(spec.body);
    spec.target_user = "root";
    spec.timeout_secs = 30;
    auto r = runtime_->block_on(executor.execute(spec));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "script error: spawn: No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PollTest, OuterCapAbortsAHangingRun) {
    const std::string id = uuid(20);
    serve_pending({"[" + job(id, "bash", "true", 1) + "]"});
    cp_.respond("POST", "/api/remote/agents/", FakeResponse::json(200, "{}"));
    auto cfg = config(true);
    cfg.outer_cap_margin = 0s;
    ex::Executor executor(cfg);
    rmm_base::log::ScopedCapture capture;
    auto r = runtime_->block_on(executor.poll_once(kAgent));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    const auto hit = capture.with_event("script.execute.outer_cap_hit");
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].field("cap_secs"), "1");
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(
        posts()[0].body,
        "{\"exitCode\":-1,\"stdout\":\"\",\"stderr\":\"\",\"durationSeconds\":1,\"errorMessage\":"
        "\"agent: execute() outer cap exceeded \u2014 see journalctl for "
        "details\",\"timeout\":true}");
}

// The polls of pending jobs as the control plane sees them: each is recorded as it arrives and
// answered (a failure, so that the loop records "script.poll.err" as it ends) only once the
// test has let that many polls through.
struct HeldPolls {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> at;  // read on `time`
    std::size_t opened = 0;
    const rmm_base::TimeSource* time = &rmm_base::system_time();

    void serve_on(FakeControlPlane& cp, const std::shared_ptr<HeldPolls>& self) {
        cp.route("GET", kPending, [self](const rmm_testing::RecordedRequest&) {
            std::unique_lock lk(self->mu);
            self->at.push_back(self->time->monotonic());
            const std::size_t n = self->at.size();
            self->cv.notify_all();
            self->cv.wait_for(lk, 60s, [&] { return self->opened >= n; });
            return FakeResponse::json(500, "no");
        });
    }
    bool arrived(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 30s, [&] { return at.size() >= n; });
    }
    void open(std::size_t n) {
        {
            std::lock_guard lk(mu);
            opened = n;
        }
        cv.notify_all();
    }
    Clock::time_point fetched_at(std::size_t n) {
        std::lock_guard lk(mu);
        return at.at(n - 1);
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return at.size();
    }
};

// Cancels a poll loop and waits for its end as it goes out of scope, a failed check included,
// so that the loop never outlives the clock and the polls it uses.
struct LoopEnder {
    rt::Runtime& runtime;
    rt::CancellationToken cancel;
    const rt::TaskHandle<>& loop;
    ~LoopEnder() {
        cancel.cancel();
        (void)runtime.block_on(loop.join_for(10s));
    }
};

// Waits until the capture holds `n` records of `event`.
bool recorded(const rmm_base::log::ScopedCapture& capture, const char* event, std::size_t n) {
    const auto deadline = Clock::now() + 30s;
    while (capture.with_event(event).size() < n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(PollTest, LoopPollsAtOnceKeepsItsGridAndTakesNudges) {
    // Each step waits for the poll it is about: a poll is answered only when the test lets it
    // through.
    {
        // With a period of an hour no tick but the first falls due: a poll that comes is the
        // first one or a nudge's.
        auto polls = std::make_shared<HeldPolls>();
        polls->serve_on(cp_, polls);
        auto cfg = config();
        cfg.poll_period = 1h;
        rt::CancellationToken cancel;
        rt::Notify nudge;
        rmm_base::log::ScopedCapture capture;
        auto loop = rt::spawn(runtime_->executor(), ex::Executor::run_poll_loop(
                                                        ex::Executor(cfg), kAgent, cancel, nudge));
        ASSERT_TRUE(polls->arrived(1));  // at once
        nudge.notify_one();              // two nudges during a poll count once
        nudge.notify_one();
        polls->open(1);
        ASSERT_TRUE(polls->arrived(2));
        polls->open(2);
        ASSERT_TRUE(recorded(capture, "script.poll.err", 2));
        // A nudge while waiting polls at once.
        nudge.notify_one();
        ASSERT_TRUE(polls->arrived(3));
        polls->open(3);
        ASSERT_TRUE(recorded(capture, "script.poll.err", 3));
        cancel.cancel();
        polls->open(SIZE_MAX);
        EXPECT_TRUE(runtime_->block_on(loop.join_for(10s)));
        EXPECT_EQ(polls->count(), 3u);
        EXPECT_EQ(capture.with_event("script.poll.nudge").size(), 2u);
        EXPECT_EQ(capture.with_event("script.poll.stop").size(), 1u);
    }
    // A period of 1 s on a clock that moves only when the test steps it. The first poll lasts
    // 2.5 periods, a nudge coming meanwhile: then the nudge and the overdue tick, back to back,
    // and the grid's 3. The loop serves the two in an order it picks at random, and holds the
    // tick it took only when the nudge goes first: the round is run again until each order has
    // been seen.
    const auto P = std::chrono::duration_cast<Clock::duration>(1s);
    bool nudge_first_seen = false;
    bool tick_first_seen = false;
    for (int round = 0; round < 40 && !(nudge_first_seen && tick_first_seen); ++round) {
        SCOPED_TRACE(round);
        rt::SteppedClock clock;
        auto polls = std::make_shared<HeldPolls>();
        polls->time = &clock;
        polls->serve_on(cp_, polls);
        auto cfg = config();
        cfg.poll_period = std::chrono::duration_cast<std::chrono::milliseconds>(P);
        cfg.time = &clock;
        rt::CancellationToken cancel;
        rt::Notify nudge;
        rmm_base::log::ScopedCapture capture;
        const auto start = clock.monotonic();  // the grid's 0
        auto loop = rt::spawn(runtime_->executor(), ex::Executor::run_poll_loop(
                                                        ex::Executor(cfg), kAgent, cancel, nudge));
        const LoopEnder ender{*runtime_, cancel, loop};
        ASSERT_TRUE(polls->arrived(1));
        EXPECT_EQ(polls->fetched_at(1), start);
        nudge.notify_one();
        clock.advance(P * 5 / 2);
        polls->open(SIZE_MAX);
        // The grid's 1 and 2 fell due during the first poll: one tick for both, served with the
        // nudge. The clock stands still, so a tick left out would wait for the grid's 3 and the
        // third poll would never come.
        ASSERT_TRUE(polls->arrived(3));
        EXPECT_EQ(polls->fetched_at(3), start + P * 5 / 2);
        ASSERT_TRUE(recorded(capture, "script.poll.err", 3));
        (void)rmm_testing::eventually([&] { return clock.waiting() != 0; }, 30s);
        ASSERT_EQ(clock.waiting(), 1u);  // the loop waits for its next tick
        clock.advance(P / 2 - 1ns);
        // Nothing before the grid's 3, seen once the loop has taken the step's wake-up and
        // waits on the clock again.
        ASSERT_TRUE(
            rmm_testing::eventually([&] { return clock.waiting_past_last_step() == 1; }, 30s));
        EXPECT_EQ(polls->count(), 3u);
        // The grid kept: the next poll comes at the grid's 3, where a loop that counted a period
        // from taking the overdue tick would wait until 3.5 periods.
        clock.advance(1ns);
        ASSERT_TRUE(polls->arrived(4));
        EXPECT_EQ(polls->fetched_at(4), start + 3 * P);
        cancel.cancel();
        EXPECT_TRUE(runtime_->block_on(loop.join_for(10s)));
        const bool nudge_first = nudge_served_first(capture);
        ASSERT_EQ(capture.with_event("script.poll.stop").size(), 1u);
        EXPECT_EQ(capture.with_event("script.poll.stop")[0].message, "poll loop cancelled");
        (nudge_first ? nudge_first_seen : tick_first_seen) = true;
    }
    EXPECT_TRUE(nudge_first_seen);
    EXPECT_TRUE(tick_first_seen);
}

TEST_F(PollTest, ATickAndANudgeReadyTogetherGiveTwoPollsInEitherOrder) {
    // The first poll is held until a nudge has come and a tick has fallen due: both are ready
    // when the loop next waits. Each gives its poll, back to back, in an order chosen at
    // random; over repeated runs both orders occur. The polls fail, so each leaves one
    // "script.poll.err" and the nudge's own record shows where its poll stood.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        int arrived = 0;
        bool open = false;
    };
    bool nudge_first_seen = false;
    bool tick_first_seen = false;
    for (int run = 0; run < 40 && !(nudge_first_seen && tick_first_seen); ++run) {
        SCOPED_TRACE(run);
        auto gate = std::make_shared<Gate>();
        cp_.route("GET", kPending, [gate](const rmm_testing::RecordedRequest&) {
            std::unique_lock lk(gate->mu);
            if (++gate->arrived == 1) {
                gate->cv.notify_all();
                gate->cv.wait_for(lk, 30s, [&] { return gate->open; });
            }
            return FakeResponse::json(500, "no");
        });
        auto cfg = config();
        cfg.poll_period = 100ms;
        rt::CancellationToken cancel;
        rt::Notify nudge;
        rmm_base::log::ScopedCapture capture;
        auto loop = rt::spawn(runtime_->executor(), ex::Executor::run_poll_loop(
                                                        ex::Executor(cfg), kAgent, cancel, nudge));
        {
            std::unique_lock lk(gate->mu);
            ASSERT_TRUE(gate->cv.wait_for(lk, 30s, [&] { return gate->arrived == 1; }));
        }
        nudge.notify_one();
        std::this_thread::sleep_for(250ms);  // the tick due at 100 ms is overdue
        {
            std::lock_guard lk(gate->mu);
            gate->open = true;
        }
        gate->cv.notify_all();
        const auto deadline = Clock::now() + 30s;
        while (capture.with_event("script.poll.err").size() < 3 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        cancel.cancel();
        EXPECT_TRUE(runtime_->block_on(loop.join_for(10s)));
        // The first poll, then one for the tick and one for the nudge.
        (nudge_served_first(capture) ? nudge_first_seen : tick_first_seen) = true;
    }
    EXPECT_TRUE(nudge_first_seen);
    EXPECT_TRUE(tick_first_seen);
}

TEST_F(PollTest, ANudgePollLongerThanThePeriodLeavesOneTickForAfterIt) {
    // A tick and a nudge are ready together when the first poll ends, and the nudge is served
    // first (the order is random; a round where the tick came first is tried again). The
    // nudge's poll lasts past several instants of the grid. Then comes one poll for the tick
    // that was ready with the nudge, at once, and the next on the grid: the ticks that fell
    // due during the nudge's poll are that same pending tick, not a poll of their own. The
    // period is 1 s on a clock that moves only when the test steps it.
    const auto P = std::chrono::duration_cast<Clock::duration>(1s);
    bool nudge_first_seen = false;
    for (int round = 0; round < 40 && !nudge_first_seen; ++round) {
        SCOPED_TRACE(round);
        rt::SteppedClock clock;
        auto polls = std::make_shared<HeldPolls>();
        polls->time = &clock;
        polls->serve_on(cp_, polls);
        auto cfg = config();
        cfg.poll_period = std::chrono::duration_cast<std::chrono::milliseconds>(P);
        cfg.time = &clock;
        rt::CancellationToken cancel;
        rt::Notify nudge;
        rmm_base::log::ScopedCapture capture;
        const auto start = clock.monotonic();  // the grid's 0
        auto loop = rt::spawn(runtime_->executor(), ex::Executor::run_poll_loop(
                                                        ex::Executor(cfg), kAgent, cancel, nudge));
        const LoopEnder ender{*runtime_, cancel, loop};
        ASSERT_TRUE(polls->arrived(1));
        nudge.notify_one();
        clock.advance(P * 3 / 2);  // the tick of the grid's 1 is due
        polls->open(1);
        ASSERT_TRUE(polls->arrived(2));
        if (capture.with_event("script.poll.nudge").empty()) {
            polls->open(SIZE_MAX);  // the tick went first: not the case under test
            continue;
        }
        nudge_first_seen = true;
        // The nudge's poll runs past the grid's 2, 3 and 4.
        clock.advance(P * 26 / 10);
        polls->open(SIZE_MAX);
        // The tick ready with the nudge is served as soon as the nudge's poll has ended: the
        // clock stands still, so a tick left out would wait for the grid's 5 and the third poll
        // would never come.
        ASSERT_TRUE(polls->arrived(3));
        EXPECT_EQ(polls->fetched_at(3), start + P * 41 / 10);
        ASSERT_TRUE(recorded(capture, "script.poll.err", 3));
        (void)rmm_testing::eventually([&] { return clock.waiting() != 0; }, 30s);
        ASSERT_EQ(clock.waiting(), 1u);  // the loop waits for its next tick
        // Nothing in between: nothing before the grid's 5, seen once the loop has taken the
        // step's wake-up and waits on the clock again; then the poll at the grid's 5.
        clock.advance(P * 9 / 10 - 1ns);
        ASSERT_TRUE(
            rmm_testing::eventually([&] { return clock.waiting_past_last_step() == 1; }, 30s));
        EXPECT_EQ(polls->count(), 3u);
        clock.advance(1ns);
        ASSERT_TRUE(polls->arrived(4));
        EXPECT_EQ(polls->fetched_at(4), start + 5 * P);
        cancel.cancel();
        EXPECT_TRUE(runtime_->block_on(loop.join_for(10s)));
        const auto order = failed_polls_and_nudges(capture);
        ASSERT_GE(order.size(), 5u);
        const std::vector<std::string> expected = {"script.poll.err", "script.poll.nudge",
                                                   "script.poll.err", "script.poll.err",
                                                   "script.poll.err"};
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5), expected);
        EXPECT_EQ(std::count(order.begin(), order.end(), "script.poll.nudge"), 1);
    }
    EXPECT_TRUE(nudge_first_seen);
}

TEST_F(PollTest, FailingControlPlaneLogsOncePerPoll) {
    cp_.respond("GET", kPending, FakeResponse::json(500, "no"));
    auto cfg = config();
    cfg.poll_period = 200ms;
    rt::CancellationToken cancel;
    rmm_base::log::ScopedCapture capture;
    auto loop =
        rt::spawn(runtime_->executor(),
                  ex::Executor::run_poll_loop(ex::Executor(cfg), kAgent, cancel, rt::Notify()));
    EXPECT_TRUE(rmm_testing::eventually(
        [&] { return capture.with_event("script.poll.err").size() >= 3; }, 60s));
    cancel.cancel();
    EXPECT_TRUE(runtime_->block_on(loop.join_for(30s)));
    const auto errs = capture.with_event("script.poll.err");
    EXPECT_GE(errs.size(), 3u);
    EXPECT_EQ(errs.size(), cp_.count("GET", kPending));
    EXPECT_EQ(errs[0].field("error"),
              "script error: api: fetch_pending status 500 Internal Server Error");
}

// ---- plain http to a host that is not loopback ------------------------------------------

// Enters a private network namespace before the fixture's control plane and runtime exist,
// so both live in it.
struct PrivateNetwork {
    PrivateNetwork() : why(rmm_testing::enter_private_netns()) {}
    std::optional<std::string> why;
};

class PlainHttpTest : public PrivateNetwork, public PollTest {};

TEST_F(PlainHttpTest, TokenTravelsOverPlainHttpWithOneWarningNamingTheHost) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    ASSERT_FALSE(why) << *why;
    // 10.77.0.1 is an address of this namespace's own; its connections are handed to the
    // fake control plane on 127.0.0.1.
    if (auto why2 = rmm_testing::route_address_to_loopback("10.77.0.1")) GTEST_FAIL() << *why2;
    const std::string id = uuid(50);
    serve_pending({"[" + job(id, "bash", "echo over-http") + "]"});
    cp_.respond("POST", "/api/remote/agents/", FakeResponse::json(200, "{}"));
    rmm_base::log::ScopedCapture capture;
    const std::string base = "http://ops:secret@10.77.0.1:" + std::to_string(cp_.port());
    auto cfg = config(false, "/api/", base);
    cfg.time = &clock_;  // still: the run takes no time on it
    ex::Executor executor(cfg);
    auto r = runtime_->block_on(executor.poll_once(kAgent));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    const auto reqs = cp_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& req : reqs) EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].target, kPending);
    EXPECT_EQ(
        reqs[1].body,
        R"({"exitCode":0,"stdout":"over-http\n","stderr":"","durationSeconds":0,"timeout":false})");
    const auto warned = capture.with_event("script.api.plain_http");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(warned[0].field("host"), "10.77.0.1:" + std::to_string(cp_.port()));
    EXPECT_EQ(warned[0].message,
              "script backend uses plain http: the bearer token travels unencrypted");
    for (const auto& rec : capture.records()) {
        EXPECT_EQ(rec.message.find("secret"), std::string::npos);
        for (const auto& [name, value] : rec.fields)
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    }

    // Loopback and https warn nothing.
    rmm_base::log::ScopedCapture quiet;
    ASSERT_TRUE(
        rmm_scripts::api::ApiClient::create(cp_.base_url(), std::make_shared<StaticTokens>()));
    ASSERT_TRUE(rmm_scripts::api::ApiClient::create("https://cp.example/api",
                                                    std::make_shared<StaticTokens>()));
    EXPECT_TRUE(quiet.with_event("script.api.plain_http").empty());
}

// ---- progress over the command websocket ---------------------------------------------------

class SinkTest : public PollTest {
  protected:
    void start_ws() {
        relay_.set_answer_requests(true);
        rmm_commandws::ClientConfig c;
        c.url = relay_.url();
        c.compression = false;
        rmm_commandws::WsClient client(
            std::move(c), std::make_shared<rmm_commandws::StaticJwtProvider>("tok"),
            std::make_shared<rmm_commandws::heartbeat::StaticPayloadBuilder>(
                "1.0.75", std::vector<std::string>{"script"}),
            nullptr);
        inbox_ = client.inbox();
        handle_.emplace(rmm_commandws::WsClient::spawn(std::move(client), runtime_->executor()));
        ASSERT_TRUE(relay_.wait_until([&] { return inbox_->current_tx().has_value(); }, 10s));
    }
    void TearDown() override {
        if (handle_) runtime_->block_on(handle_->shutdown());
        handle_.reset();  // its task holds the runtime's executor: it goes first
        relay_.stop();
        PollTest::TearDown();
    }
    // The sink's requests over the client's inbox, as the daemon wires them.
    rmm_scripts::progress::BestEffortRequest over_websocket() const {
        return [inbox = inbox_](std::string method, nlohmann::json data,
                                std::chrono::milliseconds bound) {
            return rmm_commandws::request_best_effort(inbox, std::move(method), std::move(data),
                                                      bound);
        };
    }
    // (pct, stage) of every progress request, in order.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (const auto& f : relay_.text_frames()) {
            auto j = nlohmann::json::parse(f, nullptr, false);
            if (j.is_discarded() || j.value("type", "") != "request") continue;
            const auto& p = j["payload"];
            if (p.value("action", "") != "script_progress_emit") continue;
            // The data's members sit beside the action in the frame's payload.
            const auto& d = p;
            EXPECT_EQ(d.size(), 4u);
            EXPECT_TRUE(d.contains("execution_id"));
            out.push_back(std::to_string(d["pct"].get<int>()) + " " +
                          d["stage"].get<std::string>());
        }
        return out;
    }
    rmm_testing::FakeRelayWs relay_;
    std::shared_ptr<rmm_commandws::InnerInbox> inbox_;
    std::optional<rmm_commandws::ClientHandle> handle_;
};

TEST_F(SinkTest, RunReportsItsStagesOnTheWebsocket) {
    start_ws();
    auto cfg = config();
    cfg.progress = std::make_shared<rmm_scripts::progress::ClientApiSink>(over_websocket());
    cfg.heartbeat_period = 100ms;
    ex::Executor executor(cfg);
    rmm_base::sandbox::types::ExecSpec spec;
    spec.execution_id = uuid(30);
    spec.body = "sleep 0.35\necho done\n";
    spec.body_sha256 = rmm_base::crypto::sha256_hex(spec.body);
    spec.target_user = "root";
    spec.timeout_secs = 30;
    auto r = runtime_->block_on(executor.execute(spec));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(relay_.wait_until(
        [&] { return !reports().empty() && reports().back() == "95 finalizing"; }, 5s));
    const auto got = reports();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], "0 fetching");
    EXPECT_EQ(got[1], "5 starting");
    EXPECT_EQ(got[2], "10 running");
    for (std::size_t i = 3; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], "50 running");
    EXPECT_EQ(got.back(), "95 finalizing");

    spec.execution_id = uuid(31);
    spec.shell = rmm_base::sandbox::types::ShellKind::Pwsh;
    const std::size_t before = got.size();
    ASSERT_FALSE(runtime_->block_on(executor.execute(spec)));
    ASSERT_TRUE(relay_.wait_until([&] { return reports().size() == before + 2; }, 5s));
    EXPECT_EQ(reports()[before], "0 fetching");
    EXPECT_EQ(reports()[before + 1], "100 finalizing");
}

}  // namespace
