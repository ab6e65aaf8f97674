// The restic repository of a storage: repository string, the provider's credential
// environment, and the service-account JSON that a Google Cloud Storage job writes to a file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_common/error.hpp"
#include "rmm_restic/config.hpp"

namespace rmm_restic::repo {

using rmm_common::error::RmmError;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Used for "s3" and "wasabi" without an endpoint.
inline constexpr std::string_view kDefaultS3Endpoint = "https://s3.amazonaws.com";

struct ResticRepo {
    std::string repository;
    EnvPairs env;
    std::optional<std::string> service_account_json;
};

// The mapping; RmmError::PolicyInvalid on an unknown provider or a missing bucket or
// localPath. An "http://" S3 endpoint is used as given, with one warning in the log (its
// user-info removed).
[[nodiscard]] tl::expected<ResticRepo, RmmError> build_repo(const config::StorageCredentials& c);

// The repository string with any user-info of a URL removed, for logs.
std::string redact_repository(std::string_view repository);
// `text` (restic's standard error, say) with every occurrence of `repository` replaced by
// its redacted form.
std::string redact_in(std::string_view text, std::string_view repository);

}  // namespace rmm_restic::repo
