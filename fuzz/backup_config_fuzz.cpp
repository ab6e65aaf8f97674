// The backup commands' arguments: the job configuration of a start command (read, its key
// resolved, its repository built, its sources checked and its restic arguments made), the
// configuration of restore, verify and the storage test (read with duplicate members
// refused, then its storage object), the storage object of the listing command, and the
// ids and restore targets the handlers check. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "rmm_backup/dispatch.hpp"
#include "rmm_backup/paths.hpp"
#include "rmm_restic/builders.hpp"
#include "rmm_restic/config.hpp"
#include "rmm_restic/repo.hpp"

namespace {

constexpr std::string_view kJobId = "0f8e4a52-5d7c-4c1e-9a55-3b8d2f0c9e11";

void start_config(std::string_view text) {
    namespace rc = rmm_restic::config;
    auto cfg = rc::BackupStartConfig::from_json(text);
    if (!cfg) return;
    (void)rmm_backup::resolve_password(*cfg);
    if (auto repo = rmm_restic::repo::build_repo(cfg->storage_credentials)) {
        (void)rmm_restic::repo::redact_repository(repo->repository);
        if (cfg->retention_policy)
            (void)rmm_restic::forget::forget_args(*cfg->retention_policy, repo->repository);
        if (cfg->database)
            for (const auto& name : cfg->database->databases)
                (void)rmm_restic::db::stdin_backup_args(repo->repository, name, kJobId);
    }
    (void)rmm_restic::backup::backup_args(*cfg, kJobId);
    if (auto sources = rmm_backup::validate_sources(cfg->source_paths))
        (void)rmm_restic::backup::backup_args(*cfg, kJobId, *sources,
                                              rmm_backup::paths::blocked_excludes(*sources));
}

void task_config(std::string_view text) {
    namespace rc = rmm_restic::config;
    auto value = rc::parse_value(text);
    if (!value) return;
    if (!value->is_object()) {
        (void)rc::storage_from_value(*value);
        return;
    }
    for (const char* key : {"storageCredentials", "storage_credentials"}) {
        auto it = value->find(key);
        if (it == value->end()) continue;
        if (auto creds = rc::storage_from_value(*it)) (void)rmm_restic::repo::build_repo(*creds);
    }
    if (auto creds = rc::storage_from_value(*value)) (void)rmm_restic::repo::build_repo(*creds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz_input::select(data, size, 4);
    const std::string_view t = in.rest;
    switch (in.choice) {
        case 0:
            start_config(t);
            break;
        case 1:
            task_config(t);
            break;
        case 2:
            if (auto creds = rmm_restic::config::storage_from_json(t))
                (void)rmm_restic::repo::build_repo(*creds);
            break;
        case 3:
            (void)rmm_backup::paths::validate_job_id(t);
            (void)rmm_backup::paths::check_file_name_id(t);
            (void)rmm_backup::paths::check_restore_target(t);
            (void)rmm_backup::paths::ensure_blocklist(t);
            break;
    }
    return 0;
}
