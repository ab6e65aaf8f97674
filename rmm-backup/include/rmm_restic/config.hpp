// Backup job records: the job configuration a start, verify or restore command carries, and
// the storage credentials of the repository. Read through one strict reader: unknown keys
// are skipped, a repeated key, a value of the wrong kind or a missing required key is an
// error, an optional field may be absent or null, and every record is also accepted as an
// array of its field values in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "rmm_common/error.hpp"

namespace rmm_restic::config {

using rmm_common::error::RmmError;

// Holds secrets (secretKey, sasToken, connectionString, serviceAccountJson): never logged.
struct StorageCredentials {
    std::string pool_id;                              // poolId
    std::string provider;                             // provider (required)
    std::string path_prefix;                          // pathPrefix
    std::optional<std::string> bucket;                // bucket
    std::optional<std::string> region;                // region
    std::optional<std::string> endpoint;              // endpoint
    std::optional<std::string> access_key;            // accessKey
    std::optional<std::string> secret_key;            // secretKey
    std::optional<std::string> local_path;            // localPath
    std::optional<std::string> connection_string;     // connectionString
    std::optional<std::string> sas_token;             // sasToken
    std::optional<std::string> service_account_json;  // serviceAccountJson
    bool operator==(const StorageCredentials&) const = default;
};

struct RetentionPolicy {
    std::string mode;
    std::optional<std::uint32_t> daily;
    std::optional<std::uint32_t> weekly;
    std::optional<std::uint32_t> monthly;
    std::optional<std::uint32_t> yearly;
    std::optional<std::uint32_t> days;
    bool operator==(const RetentionPolicy&) const = default;
};

struct DatabaseCredentials {
    std::string engine;  // required
    std::string host = "localhost";
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::vector<std::string> databases;
    bool operator==(const DatabaseCredentials&) const = default;
};

// "none": the default of `encryptionMode`.
std::string default_encryption_mode();

struct BackupStartConfig {
    std::string job_type;
    std::string backup_type;
    std::string storage_pool_id;
    StorageCredentials storage_credentials;  // required
    std::vector<std::string> source_paths;
    std::vector<std::string> exclude_patterns;
    std::string encryption_mode = default_encryption_mode();
    std::optional<std::string> encryption_key;
    std::optional<std::string> manifest_encryption_key;
    std::optional<std::string> block_encryption_key;
    std::optional<RetentionPolicy> retention_policy;
    std::optional<DatabaseCredentials> database;
    bool operator==(const BackupStartConfig&) const = default;

    // One complete JSON text; RmmError::Json ("JSON error: …") on any failure.
    [[nodiscard]] static tl::expected<BackupStartConfig, RmmError> from_json(std::string_view text);
};

// A storage object read alone from a JSON text, or from a value already parsed (no
// position in the messages then). The error is the reader's JsonError.
[[nodiscard]] tl::expected<StorageCredentials, rmm_common::error::JsonError> storage_from_json(
    std::string_view text);
[[nodiscard]] tl::expected<StorageCredentials, rmm_common::error::JsonError> storage_from_value(
    const nlohmann::ordered_json& value);

// Parses one JSON text with duplicate members refused; the JsonError carries the position.
[[nodiscard]] tl::expected<nlohmann::ordered_json, rmm_common::error::JsonError> parse_value(
    std::string_view text);

}  // namespace rmm_restic::config
