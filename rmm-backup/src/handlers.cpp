#include <boost/asio/this_coro.hpp>

#include "rmm_agent_api/replies.hpp"
#include "rmm_backup/dispatch.hpp"
#include "rmm_backup/paths.hpp"
#include "rmm_base/json.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/rt/select.hpp"
#include "rmm_base/rt/task.hpp"
#include "rmm_restic/builders.hpp"

namespace rmm_backup {

namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
namespace rp = rmm_restic::process;
using boost::asio::awaitable;
using rmm_agent_api::build_completed_reply_with_result;
using rmm_agent_api::build_failed_reply;
using rmm_agent_api::build_rejected_reply;
using rmm_protocol::CommandReply;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "rmm_backup::handlers";

// The value under `key`, else under `alt`; nullptr when neither is present.
const OJson* member(const OJson& v, std::string_view key, std::string_view alt) {
    if (!v.is_object()) return nullptr;
    if (auto it = v.find(std::string(key)); it != v.end()) return &*it;
    if (auto it = v.find(std::string(alt)); it != v.end()) return &*it;
    return nullptr;
}

// Decodes one UTF-8 code point at `i` (a bad byte counts as one non-space character).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t cp = c;
    if (c >= 0xf0) {
        len = 4;
        cp = c & 0x07;
    } else if (c >= 0xe0) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xc0) {
        len = 2;
        cp = c & 0x1f;
    }
    if (len > 1 && i + len <= s.size()) {
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    } else {
        len = 1;
        cp = c;
    }
    i += len;
    return cp;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
           cp == 0x205f || cp == 0x3000;
}

bool single_non_flag_token(std::string_view ref) {
    if (!ref.empty() && ref.front() == '-') return false;
    std::size_t tokens = 0;
    bool in_token = false;
    for (std::size_t i = 0; i < ref.size();) {
        const bool space = is_unicode_space(next_code_point(ref, i));
        if (!space && !in_token) ++tokens;
        in_token = !space;
    }
    return tokens == 1;
}

// The password of a restore or verify: the job configuration's key, or empty.
std::string password_of(const std::string& config_json) {
    auto cfg = BackupStartConfig::from_json(config_json);
    if (!cfg) return {};
    auto pw = resolve_password(*cfg);
    return pw ? *pw : std::string();
}

}  // namespace

EventSink BackupFeature::sink_for(rmm_agent_api::CommandContext& ctx) const {
    EventSink sink;
    if (config_.link) sink.link = config_.link->get();
    if (!sink.link)
        sink.link = rmm_agent_api::LinkPublisher::borrowing(ctx.publisher, ctx.subjects);
    sink.time = config_.time;
    return sink;
}

awaitable<CommandReply> BackupFeature::handle_start(rmm_agent_api::CommandContext& ctx,
                                                    const rmm_protocol::BackupStartCommand& cmd) {
    auto cfg = BackupStartConfig::from_json(cmd.config_json);
    if (!cfg)
        co_return build_failed_reply(cmd.job_id, "BACKUP_CONFIG_INVALID", cfg.error().to_string());
    // A database job names its dump and password files after the job id.
    if (cfg->backup_type == "database")
        if (auto named = paths::check_file_name_id(cmd.job_id); !named)
            co_return build_failed_reply(cmd.job_id, "BACKUP_CONFIG_INVALID", named.error());
    rt::CancellationToken token = stop_.child_token();
    if (!register_job(cmd.job_id, token))
        co_return build_rejected_reply(cmd.job_id, "ALREADY_RUNNING",
                                       "backup job " + cmd.job_id + " is already running");
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<BackupFeature> f, EventSink sink, std::string id,
                   BackupStartConfig c, rt::CancellationToken t) -> awaitable<void> {
        BackupFeature::Running running(f);
        auto job = f->run_backup_job(std::move(sink), id, std::move(c), t);
        co_await std::move(job);
        f->remove_job(id, t);
    };
    auto task = body(self, sink_for(ctx), cmd.job_id, std::move(*cfg), token);
    rt::spawn(ctx.executor, std::move(task));
    log::info(kTarget, "", {{"event", "backup.start.accepted"}, {"job_id", cmd.job_id}});
    co_return build_completed_reply_with_result(cmd.job_id, "");
}

awaitable<CommandReply> BackupFeature::handle_cancel(rmm_agent_api::CommandContext&,
                                                     const rmm_protocol::BackupCancelCommand& cmd) {
    auto token = take_job(cmd.job_id);
    if (!token)
        co_return build_rejected_reply(cmd.job_id, "JOB_NOT_FOUND",
                                       "no active backup job with id " + cmd.job_id);
    token->cancel();
    log::info(kTarget, "",
              {{"event", "backup.cancel.ok"}, {"job_id", cmd.job_id}, {"reason", cmd.reason}});
    co_return build_completed_reply_with_result(cmd.job_id, "");
}

awaitable<CommandReply> BackupFeature::handle_restore(
    rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupRestoreCommand& cmd) {
    const std::string& id = cmd.restore_id;
    auto value = rmm_restic::config::parse_value(cmd.config_json);
    if (!value)
        co_return build_failed_reply(id, "RESTORE_CONFIG_INVALID", value.error().to_string());
    const OJson* creds_value = member(*value, "storageCredentials", "storage_credentials");
    auto creds = rmm_restic::config::storage_from_value(creds_value ? *creds_value : OJson());
    if (!creds)
        co_return build_failed_reply(id, "RESTORE_CONFIG_INVALID",
                                     "storageCredentials: " + creds.error().to_string());
    auto repo = rmm_restic::repo::build_repo(*creds);
    if (!repo) co_return build_failed_reply(id, "REPO_BUILD_FAILED", repo.error().to_string());
    std::optional<std::string> job_id;
    if (!cmd.source_job_id.empty()) {
        if (auto ok = paths::validate_job_id(cmd.source_job_id); !ok)
            co_return build_failed_reply(id, "RESTORE_JOB_ID_INVALID", ok.error());
        job_id = cmd.source_job_id;
    }
    std::string snapshot = "latest";
    for (const char* key : {"snapshotId", "snapshot_id", "storagePath", "storage_path"}) {
        if (!value->is_object()) break;
        auto it = value->find(key);
        if (it == value->end()) continue;
        if (it->is_string()) snapshot = it->get<std::string>();
        break;
    }
    if (!single_non_flag_token(snapshot))
        co_return build_failed_reply(id, "RESTORE_SNAPSHOT_INVALID",
                                     "snapshot reference must be a single non-flag token");
    std::vector<std::string> includes;
    if (const OJson* inc = member(*value, "includePaths", "include_paths"); inc && inc->is_array())
        for (const auto& e : *inc)
            if (e.is_string()) includes.push_back(e.get<std::string>());
    if (auto t = paths::check_restore_target(cmd.target_path); !t)
        co_return build_failed_reply(id, "RESTORE_TARGET_INVALID", t.error());
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<BackupFeature> f, EventSink sink, std::string rid, ResticRepo r,
                   std::string snap, std::optional<std::string> jid, std::string target,
                   std::vector<std::string> inc, std::string pw) -> awaitable<void> {
        BackupFeature::Running running(f);
        auto t =
            f->run_restore_task(std::move(sink), std::move(rid), std::move(r), std::move(snap),
                                std::move(jid), std::move(target), std::move(inc), std::move(pw));
        co_await std::move(t);
    };
    auto task = body(self, sink_for(ctx), id, std::move(*repo), snapshot, job_id, cmd.target_path,
                     std::move(includes), password_of(cmd.config_json));
    rt::spawn(ctx.executor, std::move(task));
    co_return build_completed_reply_with_result(id, "");
}

awaitable<CommandReply> BackupFeature::handle_verify(rmm_agent_api::CommandContext& ctx,
                                                     const rmm_protocol::BackupVerifyCommand& cmd) {
    const std::string& id = cmd.verify_id;
    auto value = rmm_restic::config::parse_value(cmd.config_json);
    if (!value)
        co_return build_failed_reply(id, "VERIFY_CONFIG_INVALID", value.error().to_string());
    const OJson* creds_value = member(*value, "storageCredentials", "storage_credentials");
    auto creds = rmm_restic::config::storage_from_value(creds_value ? *creds_value : OJson());
    if (!creds)
        co_return build_failed_reply(id, "VERIFY_CONFIG_INVALID",
                                     "storageCredentials: " + creds.error().to_string());
    auto repo = rmm_restic::repo::build_repo(*creds);
    if (!repo) co_return build_failed_reply(id, "REPO_BUILD_FAILED", repo.error().to_string());
    std::string subset = "5%";
    if (value->is_object())
        if (auto it = value->find("readDataSubset");
            it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            subset = it->get<std::string>();
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<BackupFeature> f, EventSink sink, std::string vid,
                   std::string jid, ResticRepo r, std::string pw,
                   std::string sub) -> awaitable<void> {
        BackupFeature::Running running(f);
        auto t = f->run_verify_task(std::move(sink), std::move(vid), std::move(jid), std::move(r),
                                    std::move(pw), std::move(sub));
        co_await std::move(t);
    };
    auto task = body(self, sink_for(ctx), id, cmd.job_id, std::move(*repo),
                     password_of(cmd.config_json), subset);
    rt::spawn(ctx.executor, std::move(task));
    log::info(kTarget, "",
              {{"event", "backup.verify.accepted"}, {"verify_id", id}, {"job_id", cmd.job_id}});
    co_return build_completed_reply_with_result(id, "");
}

awaitable<CommandReply> BackupFeature::handle_test_storage(
    rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupTestStorageCommand& cmd) {
    const std::string& id = cmd.test_id;
    auto value = rmm_restic::config::parse_value(cmd.config_json);
    if (!value) co_return build_failed_reply(id, "TEST_CONFIG_INVALID", value.error().to_string());
    const OJson* creds_value = member(*value, "storageCredentials", "storage_credentials");
    auto creds = rmm_restic::config::storage_from_value(creds_value ? *creds_value : *value);
    if (!creds)
        co_return build_failed_reply(id, "TEST_CONFIG_INVALID",
                                     "storageCredentials: " + creds.error().to_string());
    nlohmann::json result;
    auto repo = rmm_restic::repo::build_repo(*creds);
    if (!repo) {
        result["error"] = repo.error().to_string();
        result["ok"] = false;
        co_return build_completed_reply_with_result(id, rmm_base::json::dump(result));
    }
    GcsCredGuard guard = materialize_gcs_credentials(*repo, id, config_.paths.state_dir);
    std::string password;
    for (const char* key : {"encryptionKey", "blockEncryptionKey", "manifestEncryptionKey"}) {
        if (!value->is_object()) break;
        auto it = value->find(key);
        if (it == value->end()) continue;
        if (it->is_string()) password = it->get<std::string>();
        break;
    }
    rt::CancellationToken limit = stop_.child_token();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    auto timer = [](rt::CancellationToken t, std::chrono::milliseconds d,
                    std::shared_ptr<std::atomic<bool>> flag) -> awaitable<void> {
        auto op = rt::sleep_or_cancelled(d, t);
        const bool cancelled = co_await std::move(op);
        if (!cancelled) {
            flag->store(true);
            t.cancel();
        }
    };
    auto timer_op = timer(limit, config_.storage_test_limit, timed_out);
    auto timer_task = rt::spawn(ctx.executor, std::move(timer_op));
    rp::LineHandler ignore = [](const std::string&) {};
    auto runner = make_runner();
    auto op = runner->run(rmm_restic::check::repo_probe_args(repo->repository), repo->env,
                          std::move(password), ignore, limit);
    rp::RunOutcome out = co_await std::move(op);
    const bool expired = timed_out->load();
    limit.cancel();
    auto joined = co_await timer_task.join();
    static_cast<void>(joined);
    if (expired) {
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(config_.storage_test_limit).count();
        result["error"] = "restic probe timed out after " + std::to_string(secs) + "s";
        result["ok"] = false;
    } else if (out.exit_code == 0) {
        result["ok"] = true;
    } else {
        result["error"] = out.stderr_tail;
        result["ok"] = false;
    }
    co_return build_completed_reply_with_result(id, rmm_base::json::dump(result));
}

awaitable<CommandReply> BackupFeature::handle_list_files(
    rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupListFilesCommand& cmd) {
    const std::string& id = cmd.correlation_id;
    auto creds = rmm_restic::config::storage_from_json(cmd.storage_credentials_json);
    if (!creds) co_return build_failed_reply(id, "LIST_CONFIG_INVALID", creds.error().to_string());
    auto repo = rmm_restic::repo::build_repo(*creds);
    if (!repo) co_return build_failed_reply(id, "REPO_BUILD_FAILED", repo.error().to_string());
    std::optional<std::string> job_id;
    if (!cmd.source_job_id.empty()) {
        if (auto ok = paths::validate_job_id(cmd.source_job_id); !ok)
            co_return build_failed_reply(id, "LIST_JOB_ID_INVALID", ok.error());
        job_id = cmd.source_job_id;
    }
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<BackupFeature> f, EventSink sink, std::string cid,
                   std::string src, ResticRepo r, std::string pw,
                   std::optional<std::string> jid) -> awaitable<void> {
        BackupFeature::Running running(f);
        auto t = f->run_list_files_task(std::move(sink), std::move(cid), std::move(src),
                                        std::move(r), std::move(pw), std::move(jid));
        co_await std::move(t);
    };
    auto task = body(self, sink_for(ctx), id, cmd.source_job_id, std::move(*repo),
                     cmd.encryption_key_b64, job_id);
    rt::spawn(ctx.executor, std::move(task));
    co_return build_completed_reply_with_result(id, "");
}

CommandReply handle_config_push(const rmm_protocol::BackupConfigPushCommand& cmd) {
    log::debug(kTarget, "",
               {{"event", "backup.config_push.noop"}, {"config_version", cmd.config_version}});
    return build_completed_reply_with_result(cmd.config_version, "");
}

CommandReply handle_restore_denied(const rmm_protocol::BackupRestoreDeniedCommand& cmd) {
    log::info(kTarget, "",
              {{"event", "backup.restore_denied.noop"},
               {"restore_id", cmd.restore_id},
               {"reason", cmd.reason}});
    return build_completed_reply_with_result(cmd.restore_id, "");
}

namespace {

class BackupService final : public rmm_agent_api::Service {
  public:
    explicit BackupService(std::shared_ptr<BackupFeature> f) : feature_(std::move(f)) {}
    std::string_view name() const override { return "backup"; }
    awaitable<tl::expected<void, std::string>> start() override {
        const auto& dir = feature_->config().paths.state_dir;
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec)) {
            const std::size_t swept = rp::sweep_state_dir(dir);
            if (swept > 0)
                log::info(kTarget, "", {{"event", "backup.state.swept"}, {"files", swept}});
        }
        co_return tl::expected<void, std::string>{};
    }
    awaitable<void> stop(std::chrono::milliseconds grace) override {
        auto op = feature_->shutdown(grace);
        co_await std::move(op);
    }

  private:
    std::shared_ptr<BackupFeature> feature_;
};

}  // namespace

std::unique_ptr<rmm_agent_api::Service> register_handlers(rmm_agent_api::HandlerRegistry& registry,
                                                          BackupConfig config,
                                                          const rmm_base::rt::Executor&) {
    auto feature = std::make_shared<BackupFeature>(std::move(config));
    registry.on<rmm_protocol::BackupStartCommand>(
        [feature](rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupStartCommand& c) {
            return feature->handle_start(ctx, c);
        });
    registry.on<rmm_protocol::BackupCancelCommand>(
        [feature](rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupCancelCommand& c) {
            return feature->handle_cancel(ctx, c);
        });
    registry.on<rmm_protocol::BackupConfigPushCommand>(
        [](rmm_agent_api::CommandContext&,
           const rmm_protocol::BackupConfigPushCommand& c) -> awaitable<CommandReply> {
            co_return handle_config_push(c);
        });
    registry.on<rmm_protocol::BackupRestoreCommand>(
        [feature](rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupRestoreCommand& c) {
            return feature->handle_restore(ctx, c);
        });
    registry.on<rmm_protocol::BackupVerifyCommand>(
        [feature](rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupVerifyCommand& c) {
            return feature->handle_verify(ctx, c);
        });
    registry.on<rmm_protocol::BackupTestStorageCommand>(
        [feature](rmm_agent_api::CommandContext& ctx,
                  const rmm_protocol::BackupTestStorageCommand& c) {
            return feature->handle_test_storage(ctx, c);
        });
    registry.on<rmm_protocol::BackupRestoreDeniedCommand>(
        [](rmm_agent_api::CommandContext&,
           const rmm_protocol::BackupRestoreDeniedCommand& c) -> awaitable<CommandReply> {
            co_return handle_restore_denied(c);
        });
    registry.on<rmm_protocol::BackupListFilesCommand>(
        [feature](rmm_agent_api::CommandContext& ctx,
                  const rmm_protocol::BackupListFilesCommand& c) {
            return feature->handle_list_files(ctx, c);
        });
    return std::make_unique<BackupService>(std::move(feature));
}

}  // namespace rmm_backup
