#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <csignal>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rmm_backup/dispatch.hpp"
#include "rmm_backup/paths.hpp"
#include "rmm_base/json.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/process.hpp"
#include "rmm_base/rt/blocking_job.hpp"
#include "rmm_base/rt/task.hpp"
#include "rmm_base/text.hpp"
#include "rmm_protocol/timestamp.hpp"
#include "rmm_restic/builders.hpp"
#include "rmm_restic/db.hpp"
#include "rmm_restic/ndjson.hpp"

namespace rmm_backup {

namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
namespace bp = rmm_base::process;
namespace fs = std::filesystem;
namespace rp = rmm_restic::process;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kTarget = "rmm_backup::jobs";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string os_text(int err) {
    return bp::Error{bp::Error::Kind::Io, err, {}}.to_string();
}

// Removes the listed files, and the listed directories with what they hold, when dropped.
struct FileSweeper {
    std::vector<fs::path> files;
    std::vector<fs::path> dirs;
    ~FileSweeper() {
        for (const auto& f : files) {
            std::error_code ec;
            fs::remove(f, ec);
        }
        for (const auto& d : dirs) rp::remove_run_temp_dir(d);
    }
};

struct Collected {
    std::string out;
    std::string err;
    tl::expected<bp::ExitStatus, bp::Error> status = tl::unexpected(bp::Error{});
};

// Reads both pipes of `child` to their end and waits for it; the token stops it.
awaitable<Collected> collect(std::shared_ptr<bp::Child> child, rt::CancellationToken token,
                             std::chrono::milliseconds grace, bool has_stdout) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto read_all = [](std::shared_ptr<bp::Child> c, bp::Stream s) -> awaitable<std::string> {
        std::string all;
        for (;;) {
            auto piece = co_await c->read_some(s, 64 * 1024);
            if (!piece || piece->empty()) break;
            all += *piece;
        }
        co_return all;
    };
    auto stopper =
        [](std::shared_ptr<bp::Child> c, rt::CancellationToken t,
           std::chrono::milliseconds g) -> awaitable<tl::expected<bp::ExitStatus, bp::Error>> {
        auto op = c->wait_or_stop(std::move(t), SIGINT, g);
        auto st = co_await std::move(op);
        co_return st;
    };
    auto err_op = read_all(child, bp::Stream::Stderr);
    auto err_task = rt::spawn(ex, std::move(err_op));
    auto stop_op = stopper(child, std::move(token), grace);
    auto wait_task = rt::spawn(ex, std::move(stop_op));
    Collected c;
    if (has_stdout) {
        auto out_op = read_all(child, bp::Stream::Stdout);
        c.out = co_await std::move(out_op);
    }
    auto e = co_await err_task.join();
    if (e) c.err = std::move(*e);
    auto st = co_await wait_task.join();
    if (st) c.status = std::move(*st);
    co_return c;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string line(
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

BackupOutcome failed(std::string message) {
    BackupOutcome o;
    o.message = std::move(message);
    return o;
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------------------

tl::expected<std::string, RmmError> resolve_password(const BackupStartConfig& cfg) {
    for (const auto* key :
         {&cfg.block_encryption_key, &cfg.manifest_encryption_key, &cfg.encryption_key})
        if (*key && !(*key)->empty()) return **key;
    return tl::unexpected(RmmError::policy_invalid("backup encryption key required"));
}

GcsCredGuard& GcsCredGuard::operator=(GcsCredGuard&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

GcsCredGuard::~GcsCredGuard() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

GcsCredGuard materialize_gcs_credentials(ResticRepo& repo, std::string_view id,
                                         const fs::path& state_dir) {
    std::optional<std::string> json = std::move(repo.service_account_json);
    repo.service_account_json.reset();
    if (!json || json->empty()) return {};
    std::string safe;
    for (std::size_t i = 0; i < id.size();) {
        const auto c = static_cast<unsigned char>(id[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-') {
            safe += static_cast<char>(c);
            ++i;
            continue;
        }
        safe += '_';
        // A multi-byte character becomes one "_".
        std::size_t len = 1;
        if (c >= 0xf0)
            len = 4;
        else if (c >= 0xe0)
            len = 3;
        else if (c >= 0xc0)
            len = 2;
        i += len;
    }
    if (auto d = rp::ensure_state_dir(state_dir); !d) {
        log::warn(kTarget, "", {{"event", "backup.gcs.sa_write_failed"}, {"error", d.error()}});
        return {};
    }
    auto written = rp::write_private_file(state_dir, "gcs-sa-" + safe + ".json", *json);
    if (!written) {
        log::warn(kTarget, "",
                  {{"event", "backup.gcs.sa_write_failed"}, {"error", written.error()}});
        return {};
    }
    repo.env.emplace_back("GOOGLE_APPLICATION_CREDENTIALS", written->string());
    return GcsCredGuard(*written);
}

bool is_wrong_password(std::string_view text) {
    const std::string l = ascii_lower(text);
    return l.find("wrong password or no key found") != std::string::npos ||
           l.find("the password is incorrect") != std::string::npos;
}

bool is_repo_not_initialized(std::string_view text) {
    const std::string l = ascii_lower(text);
    return l.find("is there a repository at the following location") != std::string::npos ||
           l.find("unable to open config file") != std::string::npos ||
           l.find("repository does not exist") != std::string::npos;
}

awaitable<tl::expected<void, JobFailure>> ensure_initialized(ResticRunner& runner,
                                                             const ResticRepo& repo,
                                                             std::string password,
                                                             rt::CancellationToken stop) {
    std::vector<std::string> lines;
    rp::LineHandler collect_lines = [&lines](std::string l) { lines.push_back(std::move(l)); };
    const std::string url = rmm_restic::repo::redact_repository(repo.repository);
    auto probe_op = runner.run(rmm_restic::check::repo_probe_args(repo.repository), repo.env,
                               password, collect_lines, stop);
    rp::RunOutcome probe = co_await std::move(probe_op);
    if (probe.exit_code == 0) co_return tl::expected<void, JobFailure>{};
    std::string combined = probe.stderr_tail + "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) combined += "\n";
        combined += lines[i];
    }
    if (is_wrong_password(combined)) {
        log::warn(kTarget, "",
                  {{"event", "backup.repo.probe.wrong_password"},
                   {"url", url},
                   {"exit_code", probe.exit_code}});
        co_return tl::unexpected(JobFailure{
            "REPO_AUTH_FAILED",
            "repository probe failed (wrong password or rotated key): " + probe.stderr_tail});
    }
    if (is_repo_not_initialized(combined)) {
        log::info(kTarget, "", {{"event", "backup.repo.init"}, {"url", url}});
        rp::LineHandler log_line = [](std::string l) {
            log::debug(kTarget, "", {{"event", "backup.repo.init.line"}, {"line", l}});
        };
        auto init_op = runner.run({"-r", repo.repository, "init"}, repo.env, std::move(password),
                                  log_line, stop);
        rp::RunOutcome init = co_await std::move(init_op);
        if (init.exit_code == 0) co_return tl::expected<void, JobFailure>{};
        log::warn(kTarget, "",
                  {{"event", "backup.repo.init.failed"},
                   {"url", url},
                   {"exit_code", init.exit_code},
                   {"stderr", rmm_restic::repo::redact_in(init.stderr_tail, repo.repository)}});
        co_return tl::unexpected(JobFailure{"REPO_INIT_FAILED", "repository init failed (exit " +
                                                                    std::to_string(init.exit_code) +
                                                                    "): " + init.stderr_tail});
    }
    log::warn(kTarget, "",
              {{"event", "backup.repo.probe.failed"},
               {"url", url},
               {"exit_code", probe.exit_code},
               {"stderr", rmm_restic::repo::redact_in(probe.stderr_tail, repo.repository)}});
    co_return tl::unexpected(JobFailure{"REPO_PROBE_FAILED", "repository probe failed (exit " +
                                                                 std::to_string(probe.exit_code) +
                                                                 "): " + probe.stderr_tail});
}

awaitable<void> run_forget(ResticRunner& runner, const ResticRepo& repo,
                           const rmm_restic::config::RetentionPolicy& policy, std::string password,
                           rt::CancellationToken stop) {
    auto args = rmm_restic::forget::forget_args(policy, repo.repository);
    if (!args) {
        log::warn(kTarget, "",
                  {{"event", "backup.forget.skipped_unsafe_policy"}, {"reason", args.error()}});
        co_return;
    }
    rp::LineHandler log_line = [](std::string l) {
        log::debug(kTarget, "", {{"event", "backup.forget.line"}, {"line", l}});
    };
    auto op = runner.run(std::move(*args), repo.env, std::move(password), log_line, stop);
    rp::RunOutcome out = co_await std::move(op);
    if (out.exit_code != 0)
        log::warn(kTarget, "",
                  {{"event", "backup.forget.failed"},
                   {"exit_code", out.exit_code},
                   {"stderr", rmm_restic::repo::redact_in(out.stderr_tail, repo.repository)}});
}

// ---- database step -----------------------------------------------------------------------

awaitable<BackupOutcome> run_db_backup(const BackupConfig& config, std::string job_id,
                                       std::string password, const ResticRepo& repo,
                                       const BackupStartConfig& cfg, rt::CancellationToken cancel) {
    if (!cfg.database)
        co_return failed("backup_type=database but no database credentials in config");
    const auto& db = *cfg.database;
    auto dump_job = [db] { return rmm_restic::db::dump_command(db); };
    auto commands_op = rt::run_blocking_job(std::move(dump_job));
    auto commands_r = co_await std::move(commands_op);
    if (!commands_r) co_return failed(commands_r.error());
    if (!*commands_r) co_return failed(commands_r->error().to_string());
    const std::vector<rmm_restic::db::DbCommand> commands = std::move(**commands_r);

    std::string tag = db.engine;
    for (char& c : tag)
        if (c == '.' || c == '/') c = '_';
    const fs::path state_dir = config.paths.state_dir;
    FileSweeper sweep;
    if (auto d = rp::ensure_state_dir(state_dir); !d)
        co_return failed("failed to create dump file: " + d.error());
    const fs::path dump_path = state_dir / ("db-dump-" + job_id + "-" + tag + ".sql");
    const int dump_fd =
        ::open(dump_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dump_fd < 0) co_return failed("failed to create dump file: " + os_text(errno));
    sweep.files.push_back(dump_path);
    struct CloseFd {
        int fd;
        ~CloseFd() {
            if (fd >= 0) ::close(fd);
        }
    } dump_close{dump_fd};

    auto ex = co_await boost::asio::this_coro::executor;
    for (const auto& dc : commands) {
        bp::Command cmd;
        cmd.env = bp::current_env();
        if (db.password) {
            if (db.engine == "mysql" || db.engine == "mariadb")
                bp::env_set(cmd.env, "MYSQL_PWD", *db.password);
            else if (db.engine == "postgres" || db.engine == "postgresql")
                bp::env_set(cmd.env, "PGPASSWORD", *db.password);
        }
        auto exe = rp::find_program(dc.program, cmd.env);
        if (!exe)
            co_return failed("failed to spawn " + dc.program + ": " +
                             bp::Error{bp::Error::Kind::Spawn, ENOENT, {}}.to_string());
        cmd.program = *exe;
        cmd.args = dc.args;
        cmd.stdout_fd = dump_fd;
        cmd.stderr_mode = bp::OutputMode::Pipe;
        auto child = bp::Child::spawn(ex, std::move(cmd));
        if (!child)
            co_return failed("failed to spawn " + dc.program + ": " + child.error().to_string());
        auto shared = std::make_shared<bp::Child>(std::move(*child));
        auto op = collect(shared, cancel, config.stop_grace, false);
        Collected got = co_await std::move(op);
        if (cancel.is_cancelled()) co_return failed("cancelled");
        if (!got.status)
            co_return failed(dc.program + " exited with: " + got.status.error().to_string());
        if (!got.status->success())
            co_return failed(dc.program + " exited with: " + got.status->to_string());
        struct stat st {};
        if (::fstat(dump_fd, &st) != 0)
            co_return failed("could not stat dump file: " + os_text(errno));
        static_cast<void>(st);
    }
    struct stat st {};
    if (::fstat(dump_fd, &st) != 0) co_return failed("could not stat dump file: " + os_text(errno));
    if (st.st_size == 0) {
        const std::string program = commands.empty() ? std::string() : commands.back().program;
        co_return failed(
            program +
            " exited 0 but produced an EMPTY (0-byte) dump — refusing to back up nothing");
    }
    const int read_fd = ::open(dump_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (read_fd < 0) co_return failed("failed to open dump file for stdin: " + os_text(errno));
    CloseFd read_close{read_fd};

    const fs::path pw_path = state_dir / ("restic-pw-db-" + job_id);
    auto pw = rp::write_private_file(state_dir, pw_path.filename().string(), password);
    if (pw) sweep.files.push_back(*pw);

    // restic's temporary pack files go to a directory of the run's own, removed with it.
    auto tmpdir = rp::make_run_temp_dir(state_dir);
    if (!tmpdir) co_return failed("failed to spawn restic for stdin backup: " + tmpdir.error());
    sweep.dirs.push_back(*tmpdir);

    auto args = rmm_restic::db::stdin_backup_args(repo.repository, tag + "-all.sql", job_id);
    bp::Command cmd;
    cmd.env = rp::child_env(repo.env);
    bp::env_set(cmd.env, "TMPDIR", tmpdir->string());
    std::string program = config.restic_program;
    if (program.empty()) program = rp::SystemRestic::make_default(config.paths)->program();
    auto exe = rp::find_program(program, cmd.env);
    if (!exe)
        co_return failed("failed to spawn restic for stdin backup: " +
                         bp::Error{bp::Error::Kind::Spawn, ENOENT, {}}.to_string());
    cmd.program = *exe;
    cmd.args = {"--password-file", pw_path.string()};
    for (auto& a : args) cmd.args.push_back(std::move(a));
    cmd.stdin_fd = read_fd;
    auto child = bp::Child::spawn(ex, std::move(cmd));
    if (!child)
        co_return failed("failed to spawn restic for stdin backup: " + child.error().to_string());
    auto shared = std::make_shared<bp::Child>(std::move(*child));
    auto op = collect(shared, cancel, config.stop_grace, true);
    Collected got = co_await std::move(op);
    if (cancel.is_cancelled() || !got.status || got.status->signal) {
        // A stopped restic may have left its lock.
        rp::SystemRestic unlocker(program, config.paths);
        unlocker.set_stop_grace(config.stop_grace);
        unlocker.set_unlock_limit(config.unlock_limit);
        auto unlock_op = unlocker.remove_stale_locks(repo.repository, repo.env, password);
        co_await std::move(unlock_op);
    }
    if (cancel.is_cancelled()) co_return failed("cancelled");
    if (!got.status || !got.status->success()) {
        const std::string status_text =
            got.status ? got.status->to_string() : got.status.error().to_string();
        const auto lines = split_lines(rmm_base::text::to_utf8_lossy(got.err));
        std::string tail;
        const std::size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
        for (std::size_t i = first; i < lines.size(); ++i) {
            if (i > first) tail += "\n";
            tail += lines[i];
        }
        co_return failed("restic stdin backup exit " + status_text + ": " + tail);
    }
    BackupOutcome o;
    o.ok = true;
    for (const auto& line : split_lines(rmm_base::text::to_utf8_lossy(got.out))) {
        auto msg = rmm_restic::ndjson::parse_line(line);
        if (!msg) continue;
        if (auto* s = std::get_if<rmm_restic::ndjson::SummaryMsg>(&*msg)) {
            o.snapshot_id = s->snapshot_id;
            o.bytes_processed = s->total_bytes_processed;
            o.files_processed = s->total_files_processed;
            o.duration_seconds = rmm_restic::ndjson::whole_seconds(s->total_duration);
            break;
        }
    }
    co_return o;
}

// ---- verify counters ---------------------------------------------------------------------

void CheckCounters::ingest_line(std::string_view line) {
    const std::string_view trimmed = rmm_base::text::trim(line);
    auto v = rmm_base::json::parse_strict(trimmed);
    if (!v || !v->is_object()) return;
    auto mt = v->find("message_type");
    if (mt == v->end() || !mt->is_string()) return;
    const auto& type = mt->get_ref<const std::string&>();
    if (type == "summary") {
        summary_seen = true;
        num_errors = 0;
        broken_packs = 0;
        if (auto it = v->find("num_errors"); it != v->end()) {
            if (it->is_number_unsigned() ||
                (it->is_number_integer() && it->get<std::int64_t>() >= 0))
                num_errors = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        }
        if (auto it = v->find("broken_packs"); it != v->end() && it->is_array())
            broken_packs = static_cast<std::uint32_t>(it->size());
    } else if (type == "error") {
        if (error_lines < 0xffffffffu) ++error_lines;
    }
}

// ---- the feature -------------------------------------------------------------------------

BackupFeature::BackupFeature(BackupConfig config) : config_(std::move(config)) {}

std::shared_ptr<ResticRunner> BackupFeature::make_runner() const {
    if (config_.make_runner) return config_.make_runner();
    auto r = config_.restic_program.empty()
                 ? rp::SystemRestic::make_default(config_.paths)
                 : std::make_shared<rp::SystemRestic>(config_.restic_program, config_.paths);
    r->set_stop_grace(config_.stop_grace);
    r->set_unlock_limit(config_.unlock_limit);
    return r;
}

bool BackupFeature::register_job(const std::string& id, const rt::CancellationToken& token) {
    std::lock_guard lk(mu_);
    return jobs_.emplace(id, token).second;
}

void BackupFeature::remove_job(const std::string& id, const rt::CancellationToken& token) {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it != jobs_.end() && it->second.same_as(token)) jobs_.erase(it);
}

std::optional<rt::CancellationToken> BackupFeature::take_job(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    auto t = std::move(it->second);
    jobs_.erase(it);
    return t;
}

bool BackupFeature::has_job(const std::string& id) const {
    std::lock_guard lk(mu_);
    return jobs_.count(id) != 0;
}

BackupFeature::Running::Running(std::shared_ptr<BackupFeature> f) : feature(std::move(f)) {
    feature->running_.fetch_add(1);
}
BackupFeature::Running::~Running() {
    if (feature) feature->running_.fetch_sub(1);
}

awaitable<void> BackupFeature::run_backup_job(EventSink sink, std::string job_id,
                                              BackupStartConfig cfg, rt::CancellationToken cancel) {
    {
        auto op = emit_status(sink, job_id, 2);
        co_await std::move(op);
    }
    auto built = rmm_restic::repo::build_repo(cfg.storage_credentials);
    if (!built) {
        auto op = emit_failed(sink, job_id, "REPO_BUILD_FAILED", built.error().to_string());
        co_await std::move(op);
        co_return;
    }
    ResticRepo repo = std::move(*built);
    GcsCredGuard guard = materialize_gcs_credentials(repo, job_id, config_.paths.state_dir);
    auto password = resolve_password(cfg);
    if (!password) {
        auto op = emit_failed(sink, job_id, "PASSWORD_INVALID", password.error().to_string());
        co_await std::move(op);
        co_return;
    }
    auto runner = make_runner();
    {
        auto op = ensure_initialized(*runner, repo, *password, stop_);
        auto ready = co_await std::move(op);
        if (!ready) {
            auto f = emit_failed(sink, job_id, ready.error().code, ready.error().message);
            co_await std::move(f);
            co_return;
        }
    }
    {
        auto op = emit_status(sink, job_id, 3);
        co_await std::move(op);
    }
    const bool database = cfg.backup_type == "database";
    std::vector<std::string> sources;
    std::vector<std::string> excludes;
    if (!database) {
        if (!cfg.source_paths.empty()) {
            auto checked = validate_sources(cfg.source_paths);
            if (!checked) {
                auto op = emit_failed(sink, job_id, "SOURCE_VALIDATION_FAILED",
                                      checked.error().to_string());
                co_await std::move(op);
                co_return;
            }
            sources = std::move(*checked);
            excludes = paths::blocked_excludes(sources);
        }
    }
    BackupOutcome outcome;
    if (cancel.is_cancelled()) {
        auto op = emit_status(sink, job_id, 7);
        co_await std::move(op);
        co_return;
    }
    if (database) {
        auto op = run_db_backup(config_, job_id, *password, repo, cfg, cancel);
        outcome = co_await std::move(op);
    } else {
        auto op = rmm_restic::backup::run_backup(*runner, cfg, repo, job_id, *password, sources,
                                                 excludes, cancel);
        outcome = co_await std::move(op);
    }
    if (cancel.is_cancelled()) {
        auto op = emit_status(sink, job_id, 7);
        co_await std::move(op);
        co_return;
    }
    if (!outcome.ok) {
        auto op = emit_failed(sink, job_id, "BACKUP_FAILED", outcome.message);
        co_await std::move(op);
        co_return;
    }
    {
        auto op = emit_status(sink, job_id, 4);
        co_await std::move(op);
    }
    if (cfg.retention_policy) {
        auto op = run_forget(*runner, repo, *cfg.retention_policy, *password, stop_);
        co_await std::move(op);
    }
    rmm_protocol::BackupCompleteEvent done;
    done.job_id = job_id;
    done.timestamp = rmm_protocol::Timestamp::now(*config_.time);
    done.bytes = outcome.bytes_processed;
    done.files = outcome.files_processed;
    done.snapshot_id = outcome.snapshot_id;
    done.files_changed = outcome.duration_seconds;
    auto op = publish_event(sink, std::move(done), "backup_complete");
    co_await std::move(op);
}

awaitable<void> BackupFeature::run_verify_task(EventSink sink, std::string verify_id,
                                               std::string job_id, ResticRepo repo,
                                               std::string password, std::string subset) {
    GcsCredGuard guard = materialize_gcs_credentials(repo, verify_id, config_.paths.state_dir);
    const auto started = config_.time->now();
    auto args = rmm_restic::check::check_args(repo.repository, subset);
    args.emplace_back("--json");
    CheckCounters counters;
    rp::LineHandler on_line = [&counters, &verify_id](std::string l) {
        counters.ingest_line(l);
        log::debug(kTarget, "",
                   {{"event", "backup.verify.line"}, {"verify_id", verify_id}, {"line", l}});
    };
    auto runner = make_runner();
    auto op = runner->run(std::move(args), repo.env, std::move(password), on_line, stop_);
    rp::RunOutcome out = co_await std::move(op);
    const auto elapsed = config_.time->now() - started;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const std::uint32_t duration = secs > 0 ? static_cast<std::uint32_t>(secs) : 0;
    const bool ok = out.exit_code == 0;
    std::uint32_t failed_entries = counters.summary_seen
                                       ? std::max(counters.num_errors, counters.broken_packs)
                                       : counters.error_lines;
    if (!ok && failed_entries == 0) failed_entries = 1;
    rmm_protocol::BackupVerifyResultEvent ev;
    ev.verify_id = verify_id;
    ev.job_id = std::move(job_id);
    ev.success = ok;
    ev.result = ok ? "passed" : "failed";
    ev.error_count = failed_entries;
    ev.duration_seconds = duration;
    if (!ok)
        ev.error_message =
            "restic check exit " + std::to_string(out.exit_code) + ": " + out.stderr_tail;
    log::info(kTarget, "",
              {{"event", "backup.verify.done"},
               {"verify_id", verify_id},
               {"ok", ok},
               {"entries_failed", failed_entries},
               {"duration_s", duration}});
    auto pub = publish_event(sink, std::move(ev), "backup_verify_result");
    co_await std::move(pub);
}

awaitable<void> BackupFeature::run_restore_task(EventSink sink, std::string restore_id,
                                                ResticRepo repo, std::string snapshot,
                                                std::optional<std::string> job_id,
                                                std::string target,
                                                std::vector<std::string> includes,
                                                std::string password) {
    GcsCredGuard guard = materialize_gcs_credentials(repo, restore_id, config_.paths.state_dir);
    rmm_restic::Args args{"-r", repo.repository, "restore", snapshot, "--target", target, "--json"};
    if (job_id) {
        args.emplace_back("--tag");
        args.push_back("jobId=" + *job_id);
    }
    for (const auto& inc : includes) {
        args.emplace_back("--include");
        args.push_back(inc);
    }
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
    bool seen = false;
    rp::LineHandler on_line = [&](std::string l) {
        if (auto rec = rmm_restic::ndjson::parse_restore_line(l)) {
            seen = true;
            files = std::max(files, rec->files_restored);
            bytes = std::max(bytes, rec->bytes_restored);
        }
        log::debug(kTarget, "",
                   {{"event", "backup.restore.line"}, {"restore_id", restore_id}, {"line", l}});
    };
    auto runner = make_runner();
    auto op = runner->run(std::move(args), repo.env, std::move(password), on_line, stop_);
    rp::RunOutcome out = co_await std::move(op);
    const bool nothing = seen && files == 0;
    std::optional<JobFailure> failure;
    if (nothing)
        failure = JobFailure{
            "RESTORE_EMPTY",
            "restore completed but 0 files were restored — check the snapshot and include filters"};
    else if (out.exit_code != 0)
        failure = JobFailure{"RESTORE_FAILED", "restic exit " + std::to_string(out.exit_code) +
                                                   ": " + out.stderr_tail};
    if (failure) {
        log::warn(kTarget, "",
                  {{"event", "backup.restore.failed"},
                   {"restore_id", restore_id},
                   {"exit_code", out.exit_code},
                   {"restored_nothing", nothing}});
        auto f = emit_failed(sink, restore_id, failure->code, failure->message);
        co_await std::move(f);
        co_return;
    }
    log::info(kTarget, "",
              {{"event", "backup.restore.ok"},
               {"restore_id", restore_id},
               {"files_restored", files},
               {"bytes_restored", bytes}});
    rmm_protocol::BackupCompleteEvent done;
    done.job_id = restore_id;
    done.timestamp = rmm_protocol::Timestamp::now(*config_.time);
    done.bytes = bytes;
    done.files = files;
    done.snapshot_id = snapshot;
    auto pub = publish_event(sink, std::move(done), "backup_complete");
    co_await std::move(pub);
}

awaitable<void> BackupFeature::run_list_files_task(EventSink sink, std::string correlation_id,
                                                   std::string source_job_id, ResticRepo repo,
                                                   std::string password,
                                                   std::optional<std::string> job_id) {
    GcsCredGuard guard = materialize_gcs_credentials(repo, correlation_id, config_.paths.state_dir);
    rmm_restic::Args args = rmm_restic::list::ls_args(repo.repository, "latest");
    if (job_id) {
        // The tag filter, then "--json" again at the end.
        args.pop_back();
        args.insert(args.end(), {"--tag", "jobId=" + *job_id, "--json"});
    }
    std::vector<rmm_protocol::BackupFileEntry> entries;
    rp::LineHandler on_line = [&](const std::string& l) {
        if (auto e = rmm_restic::list::parse_ls_line(l)) {
            rmm_protocol::BackupFileEntry row;
            row.path = std::move(e->path);
            row.size_bytes = e->size;
            row.mtime = std::move(e->mtime);
            row.node_type = std::move(e->node_type);
            entries.push_back(std::move(row));
        }
    };
    auto runner = make_runner();
    auto op = runner->run(std::move(args), repo.env, std::move(password), on_line, stop_);
    rp::RunOutcome out = co_await std::move(op);
    rmm_protocol::BackupFileListResultEvent ev;
    ev.correlation_id = correlation_id;
    ev.source_job_id = std::move(source_job_id);
    ev.success = out.exit_code == 0;
    if (!ev.success) {
        ev.error_code = "LIST_FAILED";
        ev.error_message = "restic exit " + std::to_string(out.exit_code) + ": " + out.stderr_tail;
    } else if (entries.empty()) {
        // restic exits 0 when no snapshot matches "latest" and says so on standard error
        // ("Ignoring \"latest\", no snapshot matched given filter ..."); an empty listing
        // of an existing snapshot is a success.
        for (const auto& line : split_lines(out.stderr_text))
            if (line.rfind("Ignoring", 0) == 0 && line.find("no snapshot") != std::string::npos) {
                ev.success = false;
                ev.error_code = "LIST_FAILED";
                ev.error_message = "snapshot not found: " + line;
                break;
            }
    }
    ev.entries = std::move(entries);
    const std::int64_t max_payload = sink.link ? sink.link->transport()->max_payload() : 0;
    const rmm_protocol::AgentEvent envelope =
        sink.link ? sink.link->envelope() : rmm_protocol::AgentEvent{};
    for (auto& part : split_file_list(std::move(ev), envelope, max_payload)) {
        auto pub = publish_event(sink, std::move(part), "backup_file_list_result");
        co_await std::move(pub);
    }
}

awaitable<void> BackupFeature::shutdown(std::chrono::milliseconds grace) {
    stop_.cancel();
    const auto until = config_.time->monotonic() + grace;
    auto ex = co_await boost::asio::this_coro::executor;
    while (running_.load() > 0 && config_.time->monotonic() < until) {
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace rmm_backup
