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

// Pure mapping; RmmError::PolicyInvalid on an unknown provider, a missing bucket or
// localPath, or an "http://" S3 endpoint whose host is not a loopback host.
[[nodiscard]] tl::expected<ResticRepo, RmmError> build_repo(const config::StorageCredentials& c);

// The repository string with any user-info of a URL removed, for logs.
std::string redact_repository(std::string_view repository);

}  // namespace rmm_restic::repo
