#include "rmm_diagnostic/run.hpp"

#include <unistd.h>

#include <rmm_base/rt/blocking_job.hpp>

#include "rmm_diagnostic/bundle.hpp"
#include "rmm_diagnostic/collect.hpp"
#include "rmm_diagnostic/redaction.hpp"

namespace rmm_diagnostic {

using error::DiagnosticError;
using types::BundleEntry;
using types::BundleResult;

namespace {

using Collected = tl::expected<std::vector<BundleEntry>, DiagnosticError>;

// The six collectors in their order, on the blocking pool; programs are not started once
// the collection's time is up.
Collected collect_all(const types::BundleSpec& spec, const redaction::RedactionPipeline& p,
                      const std::shared_ptr<types::TelemetrySnapshotSource>& queue,
                      const std::shared_ptr<types::AlertHistorySource>& alerts) {
    const auto deadline = spec.time->monotonic() + collect::kCollectLimit;
    std::vector<BundleEntry> all;
    auto append = [&all](std::vector<BundleEntry> more) {
        for (auto& e : more) all.push_back(std::move(e));
    };
    append(collect::journal::collect(spec, p, deadline));
    append(collect::config::collect(spec, p));
    append(collect::identity::collect(spec, p));
    auto tel = collect::telemetry::collect(spec, p, queue);
    if (!tel) return tl::unexpected(tel.error());
    append(std::move(*tel));
    auto al = collect::alerts::collect(spec, p, alerts);
    if (!al) return tl::unexpected(al.error());
    append(std::move(*al));
    append(collect::sysinfo::collect(spec, p, deadline));
    return all;
}

}  // namespace

boost::asio::awaitable<tl::expected<BundleResult, DiagnosticError>> run_bundle(
    types::BundleSpec spec, std::shared_ptr<types::TelemetrySnapshotSource> queue,
    std::shared_ptr<types::AlertHistorySource> alerts, upload::UploadDeps upload_deps) {
    using Result = tl::expected<BundleResult, DiagnosticError>;
    if (spec.upload_url) {
        auto checked = upload::precheck_upload_url(*spec.upload_url, spec.enrolled_domain);
        if (!checked) co_return Result(tl::unexpected(checked.error()));
    }
    auto pipeline = redaction::RedactionPipeline::default_pipeline();
    if (!pipeline) co_return Result(tl::unexpected(pipeline.error()));

    const types::BundleSpec* sp = &spec;
    const redaction::RedactionPipeline* pp = &*pipeline;
    auto collect_job = [sp, pp, queue, alerts] { return collect_all(*sp, *pp, queue, alerts); };
    auto collect_op = rmm_base::rt::run_blocking_job(collect_job);
    auto collected = co_await std::move(collect_op);
    if (!collected) co_return Result(tl::unexpected(DiagnosticError::io(collected.error())));
    if (!*collected) co_return Result(tl::unexpected(collected->error()));

    auto entries = std::make_shared<std::vector<BundleEntry>>(std::move(**collected));
    const types::BundleSpec spec_copy = spec;
    auto archive_job = [entries, spec_copy] { return bundle::build_archive(*entries, spec_copy); };
    auto archive_op = rmm_base::rt::run_blocking_job(archive_job);
    auto archived = co_await std::move(archive_op);
    if (!archived)
        co_return Result(tl::unexpected(DiagnosticError::tar("join error: " + archived.error())));
    if (!*archived) co_return Result(tl::unexpected(archived->error()));
    BundleResult result = std::move(**archived);

    if (spec.upload_url) {
        auto up_op = upload::upload_bundle(*spec.upload_url, spec.enrolled_domain, result.path,
                                           result.size_bytes, std::move(upload_deps));
        auto outcome = co_await std::move(up_op);
        if (!outcome) co_return Result(tl::unexpected(outcome.error()));
        result.upload = std::move(*outcome);
        if (std::holds_alternative<types::UploadSucceeded>(result.upload))
            (void)::unlink(result.path.c_str());
    }
    bundle::sweep_output_dir(spec.output_dir, kKeepBundles);
    co_return Result(std::move(result));
}

}  // namespace rmm_diagnostic
