// One diagnostic bundle run: URL check, collectors, archive, upload, sweep.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_diagnostic/error.hpp"
#include "rmm_diagnostic/types.hpp"
#include "rmm_diagnostic/upload.hpp"

namespace rmm_diagnostic {

inline constexpr std::size_t kKeepBundles = 10;

boost::asio::awaitable<tl::expected<types::BundleResult, error::DiagnosticError>> run_bundle(
    types::BundleSpec spec, std::shared_ptr<types::TelemetrySnapshotSource> queue = nullptr,
    std::shared_ptr<types::AlertHistorySource> alerts = nullptr,
    upload::UploadDeps upload_deps = {});

}  // namespace rmm_diagnostic
