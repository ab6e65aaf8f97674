// The four terminal commands through the command registry, on real sessions: reply codes
// and texts, the output and exit events they publish. Needs root (private mount namespace).
#include <sys/ioctl.h>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_protocol/command_envelope.hpp>
#include <rmm_testing/handler_call.hpp>

#include "session_fixture.hpp"

namespace pty_test {
namespace {

namespace rp = rmm_protocol;

// Keeps every published event.
class RecordingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        auto event =
            rp::codec::decode<rp::AgentEvent>(rp::ByteSpan(payload.data(), payload.size()));
        std::lock_guard lk(mu_);
        if (event) events_.emplace_back(std::move(subject), std::move(*event));
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    std::vector<std::pair<std::string, rp::AgentEvent>> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::string output() const {
        std::string out;
        for (const auto& [subject, e] : events())
            if (const auto* o = std::get_if<rp::TerminalOutputEvent>(&*e.event)) out += o->data;
        return out;
    }
    std::vector<rp::TerminalExitEvent> exits() const {
        std::vector<rp::TerminalExitEvent> out;
        for (const auto& [subject, e] : events())
            if (const auto* x = std::get_if<rp::TerminalExitEvent>(&*e.event)) out.push_back(*x);
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, rp::AgentEvent>> events_;
};

class TerminalCommands : public PtyWorld {
  protected:
    // `link_up`: the link's slot holds the recording publisher; otherwise it stays empty.
    void wire(bool link_up = true) {
        rmm_pty::commands::TerminalDispatchConfig cfg;
        cfg.transcripts_root = transcripts();
        cfg.cgroup_root = cgroup_root();
        cfg.manager = manager_;
        cfg.policy = std::make_shared<const rmm_base::sandbox::types::ExecutionPolicy>(policy_);
        cfg.link = std::make_shared<rmm_agent_api::LinkSlot>();
        if (link_up) {
            cfg.link->set(std::make_shared<rmm_agent_api::LinkPublisher>(
                publisher_, rmm_agent_api::Subjects{"t1", "a1"}));
        }
        cfg.selinux = {work_ / "no-selinux" / "enforce", work_ / "no-selinux" / "exec"};
        cfg.limits = limits_;
        rmm_pty::commands::register_handlers(registry_, std::move(cfg));
    }
    template <class Cmd>
    rp::CommandReply send(Cmd cmd) {
        return rmm_testing::run_command(*runtime_, registry_, std::move(cmd));
    }
    // As the command loop runs it: on the recording publisher as the command's own.
    template <class Cmd>
    rp::CommandReply send_on_own_transport(Cmd cmd) {
        const auto* handler = registry_.find(rmm_agent_api::command_tag<Cmd>());
        if (handler == nullptr) return {};
        rp::CommandEnvelope env;
        env.correlation_id = "corr-own";
        env.command = std::move(cmd);
        const rmm_agent_api::Subjects subjects{"t1", "a1"};
        rmm_agent_api::CommandContext ctx{env, runtime_->executor(), *publisher_, subjects,
                                          rmm_agent_api::system_time()};
        return runtime_->block_on((*handler)(ctx));
    }
    static rp::OpenTerminalCommand open_cmd(std::string id, std::uint32_t cols = 80,
                                            std::uint32_t rows = 24) {
        rp::OpenTerminalCommand c;
        c.session_id = std::move(id);
        c.cols = cols;
        c.rows = rows;
        return c;
    }
    static rp::TerminalInputCommand input_cmd(std::string id, std::string data) {
        return rp::TerminalInputCommand{std::move(id), std::move(data)};
    }
    static std::string outcome(const rp::CommandReply& r) {
        return std::to_string(r.status) + " " + r.error_code + " " + r.error_message;
    }

    std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
    rmm_agent_api::HandlerRegistry registry_;
};

const std::string kCompleted = "3  ";

TEST_F(TerminalCommands, WithoutWiringEveryCommandIsRefused) {
    rmm_pty::commands::register_handlers(registry_, std::nullopt);
    EXPECT_EQ(outcome(send(open_cmd(""))),
              "5 TERMINAL_NOT_AVAILABLE terminal manager not wired in this build");
    EXPECT_EQ(outcome(send(input_cmd("x", "y"))),
              "5 TERMINAL_NOT_AVAILABLE terminal manager not wired");
    EXPECT_EQ(outcome(send(rp::TerminalResizeCommand{"x", 1, 1})),
              "5 TERMINAL_NOT_AVAILABLE terminal manager not wired");
    EXPECT_EQ(outcome(send(rp::TerminalCloseCommand{"x", ""})),
              "5 TERMINAL_NOT_AVAILABLE terminal manager not wired");
}

TEST_F(TerminalCommands, ValidationAndSessionErrors) {
    wire();
    const std::string id = uuid(1);
    prepare_scope(id);
    struct Case {
        rp::OpenTerminalCommand cmd;
        std::string want;
    };
    const std::vector<Case> cases = {
        {open_cmd(" \t "), "5 VALIDATION_ERROR session_id required"},
        {open_cmd("6c1a2b3c_4d5e_4f60_8a7b_000000000001"),
         "5 VALIDATION_ERROR session_id must be a canonical UUID"},
        {open_cmd(id, 0, 24), "5 VALIDATION_ERROR cols and rows must be non-zero"},
        {open_cmd(id, 80, 0), "5 VALIDATION_ERROR cols and rows must be non-zero"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(send(c.cmd)), c.want) << c.cmd.session_id;

    // Surrounding white space is trimmed at open only.
    opened_.push_back(id);
    const auto opened = send(open_cmd("  " + id + "\n"));
    EXPECT_EQ(outcome(opened), kCompleted);
    EXPECT_TRUE(opened.result_json.empty());
    EXPECT_EQ(outcome(send(open_cmd(id))),
              "4 TERMINAL_OPEN_FAILED pty error: session already exists: " + id);
    EXPECT_EQ(outcome(send(input_cmd(" " + id, "x"))),
              "4 TERMINAL_INPUT_FAILED pty error: session not found:  " + id);
    EXPECT_EQ(outcome(send(rp::TerminalResizeCommand{id, 120, 0})),
              "5 VALIDATION_ERROR cols and rows must be non-zero");
    EXPECT_EQ(outcome(send(rp::TerminalResizeCommand{id + " ", 120, 40})),
              "4 TERMINAL_RESIZE_FAILED pty error: session not found: " + id + " ");
    EXPECT_EQ(outcome(send(input_cmd(id, ""))), kCompleted);

    // Input over the limit is dropped whole and answered as completed; exactly the burst
    // passes.
    rmm_base::log::ScopedCapture capture;
    const auto limited = send(input_cmd(id, "echo " + std::string(32769, 'a') + "\n"));
    EXPECT_EQ(outcome(limited), kCompleted);
    EXPECT_TRUE(limited.result_json.empty());
    ASSERT_EQ(capture.with_event("pty.input.rate_limited").size(), 1u);
    EXPECT_EQ(capture.with_event("pty.input.rate_limited")[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(capture.with_event("pty.input.rate_limited")[0].field("bytes"), "32775");
    EXPECT_EQ(capture.with_event("pty.input.rate_limited")[0].field("session_id"), id);
    EXPECT_EQ(outcome(send(input_cmd(id, "#" + std::string(32766, 'b') + "\n"))), kCompleted);
    std::this_thread::sleep_for(200ms);  // the bucket gains 2 KiB
    EXPECT_EQ(outcome(send(input_cmd(id, "echo after-$((6*7))\n"))), kCompleted);
    ASSERT_TRUE(rmm_testing::eventually(
        [&] { return publisher_->output().find("after-42") != std::string::npos; }, 15s))
        << publisher_->output();
    // Nothing of the dropped input reached the shell.
    EXPECT_EQ(publisher_->output().find("aaaaaaaa"), std::string::npos);
    EXPECT_EQ(capture.with_event("pty.input.rate_limited").size(), 1u);

    // A missing account fails the open after the recording and the control group were made.
    (void)send(rp::TerminalCloseCommand{id, "done"});
    policy_.default_user = "nosuchuser";
    TerminalCommands::registry_ = {};
    wire();
    const std::string other = uuid(2);
    prepare_scope(other);
    EXPECT_EQ(outcome(send(open_cmd(other))),
              "4 TERMINAL_OPEN_FAILED pty error: pty: target_user nosuchuser not found");
    EXPECT_TRUE(fs::exists(recording(other)));

    EXPECT_EQ(outcome(send(rp::TerminalCloseCommand{uuid(3), "gone"})), kCompleted);
    EXPECT_TRUE(capture.has_event("pty.manager.close.ghost"));
}

// The process state letter of a pid ('T' while stopped).
char proc_state(pid_t pid) {
    const std::string stat =
        rmm_testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

TEST_F(TerminalCommands, AShellThatStopsReadingLosesInputNotTheLoop) {
    limits_.input_rate = 1e12;
    limits_.input_burst = 1e12;
    wire();
    const std::string stopped = uuid(20);
    const std::string other = uuid(21);
    for (const auto& id : {stopped, other}) {
        prepare_scope(id);
        opened_.push_back(id);
        ASSERT_EQ(outcome(send(open_cmd(id))), kCompleted);
        auto s = manager_->find(SessionId(id));
        ASSERT_TRUE(s && at_prompt(*s));
    }
    const pid_t shell = manager_->find(SessionId(stopped))->inner()->shell_pid.load();
    ASSERT_EQ(::kill(shell, SIGSTOP), 0);
    ASSERT_TRUE(rmm_testing::eventually([&] { return proc_state(shell) == 'T'; }, 10s));

    // The terminal fills, then the backlog; every input is answered completed while the shell
    // does not read (it stays stopped to the end), and what no longer fits is dropped with a
    // warning.
    rmm_base::log::ScopedCapture capture;
    const std::string chunk(16 * 1024, 'x');
    int sent = 0;
    for (; sent < 200 && !capture.has_event("pty.input.backlog_full"); ++sent) {
        const auto reply = send(input_cmd(stopped, chunk));
        ASSERT_EQ(outcome(reply), kCompleted) << sent;
    }
    const auto full = capture.with_event("pty.input.backlog_full");
    ASSERT_EQ(full.size(), 1u) << sent;
    EXPECT_EQ(full[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(full[0].field("session_id"), stopped);
    EXPECT_EQ(full[0].field("bytes"), "16384");
    EXPECT_FALSE(capture.has_event("pty.input.rate_limited"));
    const auto dropped = send(input_cmd(stopped, chunk));
    EXPECT_EQ(outcome(dropped), kCompleted);
    EXPECT_EQ(capture.with_event("pty.input.backlog_full").size(), 2u);

    // The next command, for another terminal, is answered, and its shell runs it while the
    // first shell still does not read.
    const auto answered = send(input_cmd(other, "echo other-$((6*7))\n"));
    EXPECT_EQ(outcome(answered), kCompleted);
    ASSERT_TRUE(rmm_testing::eventually(
        [&] { return publisher_->output().find("other-42") != std::string::npos; }, 15s));
    EXPECT_EQ(proc_state(shell), 'T');
    ::kill(shell, SIGCONT);
}

TEST_F(TerminalCommands, AClosedTerminalFailsTheInput) {
    limits_.input_rate = 1e12;
    limits_.input_burst = 1e12;
    wire();
    const std::string id = uuid(30);
    const std::string queued = uuid(31);
    for (const auto& each : {id, queued}) {
        prepare_scope(each);
        opened_.push_back(each);
        ASSERT_EQ(outcome(send(open_cmd(each))), kCompleted);
        auto s = manager_->find(SessionId(each));
        ASSERT_TRUE(s && at_prompt(*s));
    }
    rmm_base::log::ScopedCapture capture;
    const std::string prefix = "4 TERMINAL_INPUT_FAILED pty error: ";

    // A hung-up terminal refuses the write: this input is answered with the failure, and so
    // is every later one.
    auto s = manager_->find(SessionId(id));
    ASSERT_EQ(::ioctl(s->inner()->master.get(), TIOCVHANGUP), 0);
    const auto failed = send(input_cmd(id, "echo x\n"));
    EXPECT_EQ(outcome(failed).rfind(prefix, 0), 0u) << outcome(failed);
    EXPECT_NE(failed.error_message.find("write_input: "), std::string::npos)
        << failed.error_message;
    EXPECT_EQ(outcome(send(input_cmd(id, "y"))).rfind(prefix, 0), 0u);
    EXPECT_TRUE(capture.has_event("nats.cmd.terminal.input.err"));

    // A write that fails after its input was queued answers the session's next input.
    auto q = manager_->find(SessionId(queued));
    const pid_t shell = q->inner()->shell_pid.load();
    ASSERT_EQ(::kill(shell, SIGSTOP), 0);
    const std::string chunk(16 * 1024, 'x');
    for (int i = 0; i < 200 && q->inner()->pending_input.load() == 0; ++i)
        ASSERT_EQ(outcome(send(input_cmd(queued, chunk))), kCompleted);
    ASSERT_GT(q->inner()->pending_input.load(), 0u);
    ASSERT_EQ(::ioctl(q->inner()->master.get(), TIOCVHANGUP), 0);
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return capture.has_event("pty.input.write_err"); }, 10s));
    const auto next = send(input_cmd(queued, "z"));
    EXPECT_EQ(outcome(next).rfind(prefix, 0), 0u) << outcome(next);
    ::kill(shell, SIGCONT);

    // A closed terminal is gone from the registry.
    ASSERT_EQ(outcome(send(rp::TerminalCloseCommand{queued, "done"})), kCompleted);
    EXPECT_EQ(outcome(send(input_cmd(queued, "z"))), prefix + "session not found: " + queued);
}

TEST_F(TerminalCommands, SessionStreamsOutputAndOneExitEvent) {
    wire();
    const std::string id = uuid(10);
    prepare_scope(id);
    opened_.push_back(id);
    // Sizes above 16 bits are clamped, not cut.
    ASSERT_EQ(outcome(send(open_cmd(id, 70000, 24))), kCompleted);
    const std::string header = lines_of(slurp(recording(id))).at(0);
    EXPECT_NE(header.find("\"width\":65535,\"height\":24"), std::string::npos) << header;
    auto session = manager_->find(SessionId(id));
    ASSERT_TRUE(session);
    ASSERT_TRUE(at_prompt(*session));
    ASSERT_EQ(outcome(send(rp::TerminalResizeCommand{id, 100, 50})), kCompleted);
    ASSERT_EQ(outcome(send(input_cmd(id, "echo hi $(stty size)\n"))), kCompleted);
    ASSERT_TRUE(rmm_testing::eventually(
        [&] { return publisher_->output().find("hi 50 100") != std::string::npos; }, 15s))
        << publisher_->output();
    ASSERT_EQ(outcome(send(rp::TerminalCloseCommand{id, "operator"})), kCompleted);
    ASSERT_TRUE(rmm_testing::eventually([&] { return !publisher_->exits().empty(); }, 10s));
    std::this_thread::sleep_for(300ms);

    const auto events = publisher_->events();
    std::size_t exits = 0;
    for (const auto& [subject, e] : events) {
        EXPECT_EQ(e.tenant_id, "t1");
        EXPECT_EQ(e.agent_id, "a1");
        EXPECT_EQ(e.schema_version, 1u);
        EXPECT_EQ(e.event_id.size(), 36u);
        if (const auto* o = std::get_if<rp::TerminalOutputEvent>(&*e.event)) {
            EXPECT_EQ(subject, "tenant.t1.agent.a1.event.terminal.output");
            EXPECT_EQ(o->session_id, id);
            EXPECT_TRUE(o->timestamp);
        } else if (const auto* x = std::get_if<rp::TerminalExitEvent>(&*e.event)) {
            ++exits;
            EXPECT_EQ(subject, "tenant.t1.agent.a1.event.terminal.exit");
            EXPECT_EQ(x->session_id, id);
            EXPECT_EQ(x->reason, "normal");
            EXPECT_EQ(x->exit_code, 128 + SIGKILL);
        }
    }
    EXPECT_EQ(exits, 1u);
    EXPECT_NE(events.front().second.event_id, events.back().second.event_id);
    EXPECT_NE(slurp(recording(id)).find(",\"r\",\"100x50\"]"), std::string::npos);
}

// A terminal opened before the link's slot is filled (the first moments after start-up)
// publishes its output and its exit on the command's own transport.
TEST_F(TerminalCommands, BeforeTheLinkSlotIsFilledEventsGoOnTheCommandsTransport) {
    wire(/*link_up=*/false);
    const std::string id = uuid(40);
    prepare_scope(id);
    opened_.push_back(id);
    ASSERT_EQ(outcome(send_on_own_transport(open_cmd(id))), kCompleted);
    auto session = manager_->find(SessionId(id));
    ASSERT_TRUE(session && at_prompt(*session));
    ASSERT_EQ(outcome(send_on_own_transport(input_cmd(id, "echo early-$((6*7)); exit 3\n"))),
              kCompleted);
    ASSERT_TRUE(rmm_testing::eventually([&] { return !publisher_->exits().empty(); }, 15s))
        << publisher_->output();
    EXPECT_NE(publisher_->output().find("early-42"), std::string::npos);
    const auto exits = publisher_->exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].session_id, id);
    EXPECT_EQ(exits[0].exit_code, 3);
    for (const auto& [subject, e] : publisher_->events())
        EXPECT_EQ(subject.rfind("tenant.t1.agent.a1.event.terminal.", 0), 0u) << subject;
}

}  // namespace
}  // namespace pty_test
