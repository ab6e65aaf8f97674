// Backup commands, jobs and tasks: the job registry, the backup job (file and database),
// verify, restore, listing and the storage test, their events, and the eight handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_agent_api/link.hpp"
#include "rmm_agent_api/registry.hpp"
#include "rmm_agent_api/service.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_base/rt/sync.hpp"
#include "rmm_common/error.hpp"
#include "rmm_protocol/agent_event.hpp"
#include "rmm_restic/backup.hpp"
#include "rmm_restic/config.hpp"
#include "rmm_restic/process.hpp"
#include "rmm_restic/repo.hpp"

namespace rmm_backup {

using rmm_common::error::RmmError;
using rmm_restic::backup::BackupOutcome;
using rmm_restic::config::BackupStartConfig;
using rmm_restic::process::ResticRunner;
using rmm_restic::repo::ResticRepo;

struct BackupConfig {
    // Where the link's publisher is found when the tasks start; none, or an empty slot: the
    // command context's publisher.
    std::shared_ptr<rmm_agent_api::LinkSlot> link;
    rmm_restic::process::Paths paths;
    // A fresh runner per job or task; default: the system restic with `paths`.
    std::function<std::shared_ptr<ResticRunner>()> make_runner;
    // restic program for the database step; empty: as the default runner chooses.
    std::string restic_program;
    std::chrono::milliseconds stop_grace = rmm_restic::process::kStopGrace;
    // The bound of the removal of stale locks after a stopped restic run.
    std::chrono::milliseconds unlock_limit = rmm_restic::process::kUnlockLimit;
    std::chrono::milliseconds storage_test_limit = std::chrono::seconds(120);
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// Where a task's events go, and the clock their payloads are stamped with.
struct EventSink {
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link;
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// ---- events ------------------------------------------------------------------------------

boost::asio::awaitable<void> publish_event(const EventSink& sink,
                                           rmm_protocol::agent_event::Event payload,
                                           std::string kind);
boost::asio::awaitable<void> emit_status(const EventSink& sink, std::string job_id,
                                         std::int32_t status);
boost::asio::awaitable<void> emit_failed(const EventSink& sink, std::string id, std::string code,
                                         std::string message);
// The listing split into events of at most `max_payload` bytes each in `envelope` (the
// envelope they go out in, without payload); at least one event.
std::vector<rmm_protocol::BackupFileListResultEvent> split_file_list(
    rmm_protocol::BackupFileListResultEvent event, const rmm_protocol::AgentEvent& envelope,
    std::int64_t max_payload);

// ---- shared helpers ----------------------------------------------------------------------

// The first non-empty key: block, manifest, then plain; PolicyInvalid "backup encryption
// key required" when there is none.
[[nodiscard]] tl::expected<std::string, RmmError> resolve_password(const BackupStartConfig& cfg);

// Owns one service-account file; removes it when dropped.
class GcsCredGuard {
  public:
    GcsCredGuard() = default;
    explicit GcsCredGuard(std::filesystem::path p) : path_(std::move(p)) {}
    GcsCredGuard(GcsCredGuard&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    GcsCredGuard& operator=(GcsCredGuard&& o) noexcept;
    GcsCredGuard(const GcsCredGuard&) = delete;
    GcsCredGuard& operator=(const GcsCredGuard&) = delete;
    ~GcsCredGuard();
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

GcsCredGuard materialize_gcs_credentials(ResticRepo& repo, std::string_view id,
                                         const std::filesystem::path& state_dir);

bool is_wrong_password(std::string_view text);
bool is_repo_not_initialized(std::string_view text);

struct JobFailure {
    std::string code;
    std::string message;
};

boost::asio::awaitable<tl::expected<void, JobFailure>> ensure_initialized(
    ResticRunner& runner, const ResticRepo& repo, std::string password,
    rmm_base::rt::CancellationToken stop);
boost::asio::awaitable<void> run_forget(ResticRunner& runner, const ResticRepo& repo,
                                        const rmm_restic::config::RetentionPolicy& policy,
                                        std::string password, rmm_base::rt::CancellationToken stop);

// The database step: dump into a 0600 file, then that file into restic's standard input.
boost::asio::awaitable<BackupOutcome> run_db_backup(const BackupConfig& config, std::string job_id,
                                                    std::string password, const ResticRepo& repo,
                                                    const BackupStartConfig& cfg,
                                                    rmm_base::rt::CancellationToken cancel);

// ---- verify ------------------------------------------------------------------------------

struct CheckCounters {
    std::uint32_t num_errors = 0;
    std::uint32_t broken_packs = 0;
    std::uint32_t error_lines = 0;
    bool summary_seen = false;
    void ingest_line(std::string_view line);
};

// ---- the feature -------------------------------------------------------------------------

// Process-wide state of the feature: the job registry and the stop of all runs.
class BackupFeature : public std::enable_shared_from_this<BackupFeature> {
  public:
    explicit BackupFeature(BackupConfig config);

    const BackupConfig& config() const noexcept { return config_; }
    std::shared_ptr<ResticRunner> make_runner() const;

    // Registry: false when the id is registered already.
    bool register_job(const std::string& id, const rmm_base::rt::CancellationToken& token);
    // Removes the entry only when it holds `token`.
    void remove_job(const std::string& id, const rmm_base::rt::CancellationToken& token);
    // Removes and returns the entry's token.
    std::optional<rmm_base::rt::CancellationToken> take_job(const std::string& id);
    bool has_job(const std::string& id) const;

    // Every job and task stops (its restic or dump tool with SIGINT, then SIGKILL) when
    // this token is cancelled.
    const rmm_base::rt::CancellationToken& stop_token() const noexcept { return stop_; }
    std::size_t running() const noexcept { return running_.load(); }
    // Counts a task while it runs.
    struct Running {
        std::shared_ptr<BackupFeature> feature;
        explicit Running(std::shared_ptr<BackupFeature> f);
        Running(Running&&) noexcept = default;
        ~Running();
    };

    // The backup job of a start command, to its end (the caller removes the entry).
    boost::asio::awaitable<void> run_backup_job(EventSink sink, std::string job_id,
                                                BackupStartConfig cfg,
                                                rmm_base::rt::CancellationToken cancel);
    boost::asio::awaitable<void> run_verify_task(EventSink sink, std::string verify_id,
                                                 std::string job_id, ResticRepo repo,
                                                 std::string password, std::string subset);
    boost::asio::awaitable<void> run_restore_task(EventSink sink, std::string restore_id,
                                                  ResticRepo repo, std::string snapshot,
                                                  std::optional<std::string> job_id,
                                                  std::string target,
                                                  std::vector<std::string> includes,
                                                  std::string password);
    boost::asio::awaitable<void> run_list_files_task(EventSink sink, std::string correlation_id,
                                                     std::string source_job_id, ResticRepo repo,
                                                     std::string password,
                                                     std::optional<std::string> job_id);

    // Handlers: each answers with the command's own id as correlation id.
    boost::asio::awaitable<rmm_protocol::CommandReply> handle_start(
        rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupStartCommand& cmd);
    boost::asio::awaitable<rmm_protocol::CommandReply> handle_cancel(
        rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupCancelCommand& cmd);
    boost::asio::awaitable<rmm_protocol::CommandReply> handle_restore(
        rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupRestoreCommand& cmd);
    boost::asio::awaitable<rmm_protocol::CommandReply> handle_verify(
        rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupVerifyCommand& cmd);
    boost::asio::awaitable<rmm_protocol::CommandReply> handle_test_storage(
        rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupTestStorageCommand& cmd);
    boost::asio::awaitable<rmm_protocol::CommandReply> handle_list_files(
        rmm_agent_api::CommandContext& ctx, const rmm_protocol::BackupListFilesCommand& cmd);

    // Stops every run and waits up to `grace` for them to end.
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

  private:
    EventSink sink_for(rmm_agent_api::CommandContext& ctx) const;

    BackupConfig config_;
    mutable std::mutex mu_;
    std::map<std::string, rmm_base::rt::CancellationToken> jobs_;
    rmm_base::rt::CancellationToken stop_;
    std::atomic<std::size_t> running_{0};
};

rmm_protocol::CommandReply handle_config_push(const rmm_protocol::BackupConfigPushCommand& cmd);
rmm_protocol::CommandReply handle_restore_denied(
    const rmm_protocol::BackupRestoreDeniedCommand& cmd);

// Registers the eight handlers; the returned service sweeps the state directory at start
// and stops all runs at shutdown.
std::unique_ptr<rmm_agent_api::Service> register_handlers(rmm_agent_api::HandlerRegistry& registry,
                                                          BackupConfig config,
                                                          const rmm_base::rt::Executor& ex);

}  // namespace rmm_backup
