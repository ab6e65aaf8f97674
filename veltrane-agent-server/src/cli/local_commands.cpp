#include "veltrane_agent_server/cli/local_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <rmm_diagnostic/run.hpp>
#include <rmm_fim/task.hpp>

#include "veltrane_agent_server/settings.hpp"

namespace veltrane_agent_server::cli::diagnostic {

boost::asio::awaitable<AppResult> run(DiagnosticArgs args) {
    rmm_diagnostic::types::BundleSpec spec;
    spec.upload_url = std::move(args.upload_url);
    spec.bundle_id = std::move(args.bundle_id);
    if (args.output_dir) spec.output_dir = args.output_dir->string();
    spec.include_journal_lines =
        std::min(args.journal_lines, rmm_diagnostic::types::kJournalLineCap);
    auto op = rmm_diagnostic::run_bundle(std::move(spec));
    auto result = co_await std::move(op);
    if (!result)
        co_return AppResult(
            tl::unexpected(AppError("diagnostic bundle failed: " + result.error().to_string())));
    std::cout << "bundle: " << result->path << "\n"
              << "size_bytes: " << result->size_bytes << "\n"
              << "entries: " << result->entry_count << "\n"
              << "sha256: " << result->sha256 << "\n"
              << "upload: " << rmm_diagnostic::types::to_string(result->upload) << std::endl;
    co_return AppResult{};
}

}  // namespace veltrane_agent_server::cli::diagnostic

namespace veltrane_agent_server::cli::fim {

AppResult accept_baseline() {
    const InstallPaths paths;
    auto count = rmm_fim::accept_baseline(
        {.config = paths.fim_settings_file, .baseline = paths.fim_baseline_file});
    if (!count) return tl::unexpected(AppError(count.error()));
    std::printf("fim: re-baselined %zu file(s) as known-good\n", *count);
    std::fflush(stdout);
    return {};
}

}  // namespace veltrane_agent_server::cli::fim
