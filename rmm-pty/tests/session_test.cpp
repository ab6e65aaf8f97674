// Real terminal sessions: bash on /dev/ptmx through /usr/bin/setpriv, as root and as an
// account made by useradd. Needs root (private mount namespace).
#include "session_fixture.hpp"

#include <algorithm>

#include <rmm_base/json.hpp>

namespace pty_test {
namespace {

using rmm_base::json::OrderedJson;

TEST_F(PtyWorld, ShellEchoesStreamsInOrderRecordsAndEndsOnceOnClose) {
    const std::string id = uuid(1);
    rmm_base::log::ScopedCapture capture;
    auto s = open(id, "", 120, 40);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(at_prompt(*s)) << sink_->text();
    ASSERT_TRUE(input(id, "echo hi-$((40+2))\n"));
    ASSERT_TRUE(sink_->saw("hi-42")) << sink_->text();

    const auto seqs = sink_->seqs();
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);

    ASSERT_EQ(manager_->close(SessionId(id)), std::optional<std::size_t>(0));
    ASSERT_TRUE(rmm_testing::eventually([&] { return !sink_->exits().empty(); }, 10s));
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return capture.has_event("pty.cast.uploaded"); }, 10s));
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return capture.has_event("pty.manager.reaped"); }, 10s));
    const auto exits = sink_->exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].info.session_id, id);
    EXPECT_EQ(exits[0].info.exit_code, 128 + SIGKILL);
    EXPECT_EQ(capture.with_event("pty.manager.close").size(), 1u);
    // The reaper still runs after the close has removed the entry, and says so.
    const auto reaped = capture.with_event("pty.manager.reaped");
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0].field("session_id"), id);
    EXPECT_EQ(reaped[0].field("active"), "0");

    // Gone: input and resize fail, a second close is a no-op.
    auto in = input(id, "x");
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().to_string(), "pty error: session not found: " + id);
    auto rs = resize(id, 10, 10);
    ASSERT_FALSE(rs);
    EXPECT_EQ(rs.error().to_string(), "pty error: session not found: " + id);
    EXPECT_FALSE(manager_->close(SessionId(id)));
    EXPECT_TRUE(capture.has_event("pty.manager.close.ghost"));

    // The recording: header first (no title), then events; private modes. It is finished
    // when the last holder lets the session go.
    *s = Session();
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return capture.has_event("cast.drop_without_close"); }, 10s));
    const auto lines = lines_of(slurp(recording(id)));
    ASSERT_GE(lines.size(), 2u);
    const auto header = OrderedJson::parse(lines[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : header.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "width", "height", "timestamp", "env"}));
    EXPECT_EQ(header["width"], 120);
    EXPECT_EQ(header["height"], 40);
    EXPECT_EQ(header["env"].dump(), R"({"SHELL":"/bin/bash","TERM":"xterm-256color"})");
    std::string recorded_output;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto ev = OrderedJson::parse(lines[i]);
        ASSERT_TRUE(ev.is_array() && ev.size() == 3u) << lines[i];
        if (ev[1] == "o") recorded_output += ev[2].get<std::string>();
    }
    EXPECT_NE(recorded_output.find("hi-42"), std::string::npos);
    const auto uploaded = capture.with_event("pty.cast.uploaded");
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(uploaded[0].field("size"), std::to_string(slurp(recording(id)).size()));
    struct stat st {};
    ASSERT_EQ(::stat(recording(id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(recording(id).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A shell that never stops writing: the reader keeps taking whole chunks (at most 4096 bytes,
// numbered without a gap) straight from the terminal, and closing still ends the session once
// and stops the stream. A chunk the reader holds when the close cancels it may still reach the
// sink, after the exit too; nothing it would read after the cancel does.
TEST_F(PtyWorld, EndlessOutputStreamsWholeChunksAndStopsOnClose) {
    const std::string id = uuid(1100);
    auto s = open(id);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(at_prompt(*s));
    sink_->watch_token(s->inner()->closed);
    ASSERT_TRUE(input(id, "stty -echo; yes flood\n"));
    ASSERT_TRUE(rmm_testing::eventually([&] { return sink_->seqs().size() >= 500; }, 60s));
    ASSERT_EQ(manager_->close(SessionId(id)), std::optional<std::size_t>(0));
    ASSERT_TRUE(rmm_testing::eventually([&] { return !sink_->exits().empty(); }, 60s));
    EXPECT_EQ(sink_->exits()[0].info.exit_code, 128 + SIGKILL);
    // The terminal still holds the flood's last output: a reader that went on reading would
    // hand it over chunk after chunk until the end of output.
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return s->inner()->reader_done.is_cancelled(); }, 60s));
    EXPECT_LE(sink_->handed_after_cancel(), 1u) << "chunks read after the reader was cancelled";

    const auto seqs = sink_->seqs();
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
    EXPECT_LE(sink_->largest_chunk(), 4096u);
    EXPECT_NE(sink_->text().find("flood\r\nflood\r\n"), std::string::npos);
    EXPECT_EQ(sink_->exits().size(), 1u);
}

TEST_F(PtyWorld, ShellEndingByItselfReportsItsCodeAfterItsLastOutput) {
    const std::string id = uuid(2);
    rmm_base::log::ScopedCapture capture;
    // The exit waits for the reader's end of output, however late a busy machine lets the
    // reader run, and never for the drain's fallback.
    limits_.drain = 120s;
    auto s = open(id);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(at_prompt(*s));
    ASSERT_TRUE(input(id, "printf 'bye-%s\\n' now; exit 3\n"));
    ASSERT_TRUE(rmm_testing::eventually([&] { return !sink_->exits().empty(); }, 15s));
    const auto exits = sink_->exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].info.exit_code, 3);
    EXPECT_NE(exits[0].output_before.find("bye-now"), std::string::npos) << exits[0].output_before;
    // The reaper removes the ended session and then says so.
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return capture.has_event("pty.manager.reaped"); }, 10s));
    EXPECT_EQ(manager_->active_count(), 0u);
    const auto reaped = capture.with_event("pty.manager.reaped");
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0].field("session_id"), id);
    EXPECT_EQ(reaped[0].field("active"), "0");
    // The recording's upload is the waiter's last step: once it is done no other exit can come.
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return capture.has_event("pty.cast.uploaded"); }, 10s));
    EXPECT_EQ(sink_->exits().size(), 1u);
}

// A shell that writes much and ends at once leaves output in the terminal that the reader has
// not taken yet when the end is noticed (the link accepts each chunk slowly). That output still
// reaches the sink, and before the exit.
TEST_F(PtyWorld, OutputLeftInTheTerminalWhenTheShellEndsStillArrivesBeforeTheExit) {
    const std::string id = uuid(3);
    limits_.drain = 120s;  // the exit waits for the reader's end of output, not the fallback
    auto s = open(id);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(at_prompt(*s));
    sink_->set_output_delay(20ms);
    ASSERT_TRUE(input(id,
                      "stty -echo; head -c 200000 /dev/zero | tr '\\0' x; echo; "
                      "echo last-$((6*7)); exit 5\n"));
    ASSERT_TRUE(rmm_testing::eventually([&] { return !sink_->exits().empty(); }, 20s));
    const auto exits = sink_->exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].info.exit_code, 5);
    EXPECT_GE(std::count(exits[0].output_before.begin(), exits[0].output_before.end(), 'x'),
              200000);
    EXPECT_NE(exits[0].output_before.find("last-42"), std::string::npos);
}

// The shell's last output is slow to leave: the exit waits for it, but its duration still
// ends when the shell's end was seen. The output is held until the shell has been reaped (its
// end seen), then 500 ms more, however slowly a busy machine lets the shell end.
TEST_F(PtyWorld, ExitDurationEndsWhenTheShellEndedNotWhenItsOutputLeft) {
    const std::string id = uuid(4);
    limits_.drain = 120s;  // the exit waits for the reader's end of output, not the fallback
    auto s = open(id);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(at_prompt(*s));
    const std::string shell_dir = "/proc/" + std::to_string(s->inner()->shell_pid.load());
    sink_->set_output_delay(500ms, "final-7", [shell_dir] {
        std::error_code ec;
        return !fs::exists(shell_dir, ec);
    });
    ASSERT_TRUE(input(id, "stty -echo; echo final-$((3+4)); exit 0\n"));
    ASSERT_TRUE(rmm_testing::eventually([&] { return !sink_->exits().empty(); }, 60s));
    const auto exit = sink_->exits()[0];
    EXPECT_NE(exit.output_before.find("final-7"), std::string::npos);
    const auto sent_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(exit.sent_at - s->inner()->created_at)
            .count();
    EXPECT_GE(sent_ms - static_cast<std::int64_t>(exit.info.duration_ms), 250)
        << "sent after " << sent_ms << " ms, duration " << exit.info.duration_ms << " ms";
}

TEST_F(PtyWorld, AdmissionTable) {
    rmm_base::log::ScopedCapture capture;
    for (int i = 0; i < 10; ++i) {
        auto s = open(uuid(100 + i));
        ASSERT_TRUE(s) << i << ": " << s.error().to_string();
    }
    EXPECT_EQ(manager_->active_count(), 10u);
    const auto opens = capture.with_event("pty.manager.open");
    ASSERT_EQ(opens.size(), 10u);
    EXPECT_EQ(opens[9].field("active"), "10");
    EXPECT_EQ(opens[9].field("cap"), "10");

    struct Case {
        std::string id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {uuid(200), "pty error: max concurrent terminal sessions reached (10)"},
        {uuid(100), "pty error: session already exists: " + uuid(100)},
        {"not-a-uuid\n",
         "pty error: invalid session_id (must be a canonical UUID): \"not-a-uuid\\n\""},
        {" " + uuid(201),
         "pty error: invalid session_id (must be a canonical UUID): \" " + uuid(201) + "\""},
    };
    for (const auto& c : cases) {
        auto s = open(c.id);
        ASSERT_FALSE(s) << c.id;
        EXPECT_EQ(s.error().to_string(), c.error);
        if (c.id != uuid(100)) {
            EXPECT_FALSE(fs::exists(recording(c.id))) << c.id;
        }
    }
    EXPECT_EQ(manager_->active_count(), 10u);
    // The refused duplicate left the live session working.
    ASSERT_TRUE(input(uuid(100), "echo still-$((1+1))\n"));
    EXPECT_TRUE(sink_->saw("still-2"));

    // Ids are compared byte for byte: the upper-case form is another session.
    for (int i = 1; i < 10; ++i) (void)manager_->close(SessionId(uuid(100 + i)));
    const std::string lower = "0b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    const std::string upper = "0B6F3C2E-1A2B-4C3D-8E9F-0A1B2C3D4E5F";
    ASSERT_TRUE(open(lower));
    ASSERT_TRUE(open(upper));
    EXPECT_EQ(manager_->active_count(), 3u);

    EXPECT_EQ(rmm_pty::manager::SessionManager::make(0)->cap(), 1u);
}

TEST_F(PtyWorld, FailedOpensReleaseWhatTheyMade) {
    rmm_base::log::ScopedCapture capture;
    // Refused by the policy: nothing is made.
    policy_.allow_user_switch = {};
    auto refused = open(uuid(300), "daemon");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "pty error: policy: target_user 'daemon' not permitted");
    EXPECT_FALSE(fs::exists(recording(uuid(300))));

    // The control group cannot be made: the recording holds its header only.
    auto no_group = open(uuid(301), "", 80, 24, /*prepare=*/false);
    ASSERT_FALSE(no_group);
    EXPECT_EQ(no_group.error().to_string().rfind("script error: cgroup: open ", 0), 0u)
        << no_group.error().to_string();
    const auto lines = lines_of(slurp(recording(uuid(301))));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("{\"version\":2,", 0), 0u);
    // A limit that cannot be written leaves the new scope directory as it is.
    EXPECT_TRUE(fs::exists(scope_dir(uuid(301))));

    // The account is missing: the control group made for it is released again.
    policy_.default_user = "nosuchuser";
    auto no_user = open(uuid(302), "nosuchuser");
    ASSERT_FALSE(no_user);
    EXPECT_EQ(no_user.error().to_string(), "pty error: pty: target_user nosuchuser not found");
    bool released = false;
    for (const auto& r : capture.with_event("cgroup.remove.warn"))
        released = released || r.field("dir") == scope_dir(uuid(302)).string();
    EXPECT_TRUE(released);
    EXPECT_EQ(lines_of(slurp(recording(uuid(302)))).size(), 1u);
    EXPECT_EQ(manager_->active_count(), 0u);
}

// The processes whose parent is this one, running or not yet reaped.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat =
            rmm_testing::read_proc_file((entry.path() / "stat").string()).value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// The shell has started but cannot be put into its control group: the group's release would
// not reach it, so the failed open ends and reaps it itself; no shell runs on outside the
// group and no dead one is left behind.
TEST_F(PtyWorld, AShellOutsideItsGroupIsEndedWhenTheOpenFails) {
    const std::string id = uuid(310);
    fs::create_directories(scope_dir(id) / "cgroup.procs");  // adding a process fails
    for (const char* f : {"memory.max", "cpu.max", "pids.max"})
        std::ofstream(scope_dir(id) / f) << "";
    ASSERT_TRUE(children_of_this_process().empty());
    auto failed = open(id, "", 80, 24, /*prepare=*/false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string().rfind("script error: cgroup: ", 0), 0u)
        << failed.error().to_string();
    EXPECT_EQ(manager_->active_count(), 0u);
    EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{});
}

TEST_F(PtyWorld, InputTypedWithoutEchoIsNotRecorded) {
    const std::string id = uuid(400);
    auto s = open(id);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(at_prompt(*s));
    ASSERT_TRUE(input(id, "cat\n"));
    ASSERT_TRUE(wait_mode(*s, true, true));
    ASSERT_TRUE(input(id, "visible-line\n"));
    ASSERT_TRUE(sink_->saw("visible-line"));
    ASSERT_TRUE(input(id, "\x04"));
    ASSERT_TRUE(at_prompt(*s));
    ASSERT_TRUE(input(id, "read -s secret; echo got-${#secret}\n"));
    ASSERT_TRUE(wait_mode(*s, false, true));
    ASSERT_TRUE(input(id, "hunter2\n"));
    ASSERT_TRUE(sink_->saw("got-7"));
    (void)manager_->close(SessionId(id));
    ASSERT_TRUE(rmm_testing::eventually([&] { return !sink_->exits().empty(); }, 10s));

    std::vector<std::string> inputs;
    for (const auto& line : lines_of(slurp(recording(id)))) {
        const auto ev = OrderedJson::parse(line);
        if (ev.is_array() && ev[1] == "i") inputs.push_back(ev[2].get<std::string>());
    }
    EXPECT_EQ(inputs, (std::vector<std::string>{"visible-line\n", "\x04"}));
    EXPECT_EQ(slurp(recording(id)).find("hunter2"), std::string::npos);
}

TEST_F(PtyWorld, AccountShellHasItsTerminalEnvironmentAndNothingElse) {
    const std::string id = uuid(500);
    policy_.default_user = kAccount;
    auto s = open(id, kAccount);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(at_prompt(*s));
    // Only the terminal is inherited (bash keeps its own copy at 255).
    std::vector<int> fds;
    for (const auto& e :
         fs::directory_iterator("/proc/" + std::to_string(s->inner()->shell_pid.load()) + "/fd"))
        fds.push_back(std::stoi(e.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 255}));
    ASSERT_TRUE(input(id,
                      "echo \"u=$(id -u) g=$(id -g) cwd=$PWD\"; "
                      "echo \"env=$(tr '\\0' ' ' < /proc/$$/environ)\"; "
                      "echo lead=$(( $(ps -o sid= -p $$) == $$ )) tty=$(tty)\n"));
    ASSERT_TRUE(sink_->saw("tty=/dev/pts/")) << sink_->text();
    const std::string out = sink_->text();
    EXPECT_NE(out.find("u=4801 g=4801 cwd=/home/vterm"), std::string::npos) << out;
    // Exactly the policy's variables, the terminal PATH and TERM, as the shell was started.
    EXPECT_NE(out.find("env=HOME=/home/vterm LANG=C.UTF-8 LC_ALL=C.UTF-8 "
                       "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/usr/bin:/bin "
                       "SHELL=/bin/bash TERM=xterm-256color USER=vterm \r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("lead=1"), std::string::npos) << out;
    // The shell was placed in its control group.
    EXPECT_EQ(slurp(scope_dir(id) / "cgroup.procs"), std::to_string(s->inner()->shell_pid.load()));
}

TEST_F(PtyWorld, IdleAndAbsoluteTimeOutsEndTheShell) {
    rmm_base::log::ScopedCapture capture;
    limits_.idle = 1s;
    auto idle = open(uuid(600));
    ASSERT_TRUE(idle);
    ASSERT_TRUE(rmm_testing::eventually([&] { return sink_->exits().size() == 1u; }, 15s));
    ASSERT_EQ(capture.with_event("pty.waiter.idle_timeout").size(), 1u);
    EXPECT_GE(std::stoi(*capture.with_event("pty.waiter.idle_timeout")[0].field("idle_secs")), 1);

    // Output alone keeps a session from going idle, not past the absolute limit. A tick every
    // 0.3 s against a 10 s idle limit: no loaded machine stalls the shell that long. The absolute
    // limit falls 6 s after the idle one, so a session kept only by its input goes idle first.
    limits_.idle = 10s;
    limits_.absolute = 16s;
    const std::string id = uuid(601);
    auto busy = open(id);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(input(id, "while :; do echo tick; sleep 0.3; done\n"));
    ASSERT_TRUE(rmm_testing::eventually([&] { return sink_->exits().size() == 2u; }, 60s));
    EXPECT_EQ(capture.with_event("pty.waiter.idle_timeout").size(), 1u);
    ASSERT_EQ(capture.with_event("pty.waiter.absolute_timeout").size(), 1u);
    EXPECT_GE(std::stoi(*capture.with_event("pty.waiter.absolute_timeout")[0].field("alive_secs")),
              16);
    EXPECT_GE(sink_->exits()[1].info.duration_ms, 16000u);
}

TEST_F(PtyWorld, StoppedShellHoldsNoOtherCommand) {
    limits_.input_rate = 1e12;
    limits_.input_burst = 1e12;
    const std::string stopped = uuid(700);
    const std::string other = uuid(701);
    auto a = open(stopped);
    auto b = open(other);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(at_prompt(*a));
    ASSERT_TRUE(at_prompt(*b));
    ASSERT_EQ(::kill(a->inner()->shell_pid.load(), SIGSTOP), 0);
    const std::string chunk(16 * 1024, 'x');
    bool backlogged = false;
    for (int i = 0; i < 1000 && !backlogged; ++i) {
        auto r = input(stopped, chunk);
        ASSERT_TRUE(r);
        backlogged = *r == InputOutcome::Backlogged;
    }
    EXPECT_TRUE(backlogged);
    EXPECT_LE(a->inner()->pending_input.load(), 64u * 1024u);
    ASSERT_TRUE(input(other, "echo other-$((6*7))\n"));
    EXPECT_TRUE(sink_->saw("other-42"));
    ::kill(a->inner()->shell_pid.load(), SIGCONT);
}

TEST_F(PtyWorld, ResizeReachesTheTerminalAndTheRecording) {
    const std::string id = uuid(800);
    auto s = open(id);
    ASSERT_TRUE(s);
    ASSERT_TRUE(at_prompt(*s));
    ASSERT_TRUE(resize(id, 100, 50));
    ASSERT_TRUE(input(id, "echo size=$(stty size)\n"));
    ASSERT_TRUE(sink_->saw("size=50 100"));
    const std::string text = slurp(recording(id));
    EXPECT_NE(text.find(",\"r\",\"100x50\"]\n"), std::string::npos) << text;
}

TEST_F(PtyWorld, SelinuxContextIsArmedOnlyWhereSelinuxIsPresent) {
    rmm_base::log::ScopedCapture capture;
    const fs::path dir = work_ / ("selinux-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "exec") << "";
    const std::string id = uuid(900);
    prepare_scope(id);
    SessionSpec spec;
    spec.session_id = SessionId(id);
    spec.user = "root";
    auto ctx = context();
    ctx.selinux = {dir / "enforce", dir / "exec"};
    opened_.push_back(id);
    ASSERT_TRUE(runtime_->block_on(manager_->open(spec, ctx)));
    EXPECT_EQ(slurp(dir / "exec"), "");
    EXPECT_FALSE(capture.has_event("pty.selinux.exec_context_armed"));

    std::ofstream(dir / "enforce") << "0";
    spec.session_id = SessionId(uuid(901));
    prepare_scope(uuid(901));
    opened_.push_back(uuid(901));
    ASSERT_TRUE(runtime_->block_on(manager_->open(spec, ctx)));
    EXPECT_EQ(slurp(dir / "exec"), std::string("unconfined_u:unconfined_r:unconfined_t:s0\0", 42));
    ASSERT_EQ(capture.with_event("pty.selinux.exec_context_armed").size(), 1u);
    EXPECT_EQ(capture.with_event("pty.selinux.exec_context_armed")[0].field("context"),
              "unconfined_u:unconfined_r:unconfined_t:s0");
}

// The old session of an id shares the new one's control-group directory: its release, which
// kills what is in that group, must not reach the new shell.
TEST_F(PtyWorld, ReopenAfterCloseKeepsTheNewSession) {
    const std::string id = uuid(1000);
    rmm_base::log::ScopedCapture capture;
    sink_->set_upload_delay(300ms);  // the ended session is held a while after its exit
    std::weak_ptr<const int> old_released;
    {
        auto old = open(id);
        ASSERT_TRUE(old) << old.error().to_string();
        old_released = old->inner()->release_marker;
    }
    ASSERT_TRUE(manager_->close(SessionId(id)));
    auto again = open(id);
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE(rmm_testing::eventually([&] { return sink_->exits().size() == 1u; }, 10s));
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return capture.has_event("pty.cast.uploaded"); }, 10s));
    // The old session has been released, its control group with it.
    ASSERT_TRUE(rmm_testing::eventually([&] { return old_released.expired(); }, 10s));
    EXPECT_EQ(manager_->active_count(), 1u);
    auto found = manager_->find(SessionId(id));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->same_as(*again));
    ASSERT_TRUE(at_prompt(*again));
    ASSERT_TRUE(input(id, "echo still-$((3*3))\n"));
    EXPECT_TRUE(sink_->saw("still-9", 5s)) << sink_->text();
    EXPECT_EQ(sink_->exits().size(), 1u);
}

}  // namespace
}  // namespace pty_test
