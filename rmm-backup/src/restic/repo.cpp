#include "rmm_restic/repo.hpp"

#include "rmm_base/log.hpp"

namespace rmm_restic::repo {

namespace log = rmm_base::log;

namespace {

constexpr std::string_view kTarget = "rmm_restic::repo";

std::string trim_slashes(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && s[b] == '/') ++b;
    while (e > b && s[e - 1] == '/') --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

tl::expected<ResticRepo, RmmError> build_repo(const config::StorageCredentials& c) {
    const std::string prefix = trim_slashes(c.path_prefix);
    const std::string& p = c.provider;
    ResticRepo r;
    if (p == "s3" || p == "wasabi") {
        if (!c.bucket) return tl::unexpected(RmmError::policy_invalid("bucket required"));
        const std::string endpoint = c.endpoint ? *c.endpoint : std::string(kDefaultS3Endpoint);
        if (lower(endpoint).rfind("http://", 0) == 0)
            log::warn(
                kTarget,
                "S3 endpoint uses plain http: the access key signature and the "
                "repository data travel unencrypted",
                {{"event", "backup.repo.plain_http"}, {"endpoint", redact_repository(endpoint)}});
        r.repository = "s3:" + endpoint + "/" + *c.bucket + "/" + prefix;
        r.env.emplace_back("AWS_ACCESS_KEY_ID", c.access_key.value_or(""));
        r.env.emplace_back("AWS_SECRET_ACCESS_KEY", c.secret_key.value_or(""));
        if (c.region) r.env.emplace_back("AWS_DEFAULT_REGION", *c.region);
    } else if (p == "b2" || p == "backblaze") {
        if (!c.bucket) return tl::unexpected(RmmError::policy_invalid("bucket required"));
        r.repository = "b2:" + *c.bucket + ":" + prefix;
        r.env.emplace_back("B2_ACCOUNT_ID", c.access_key.value_or(""));
        r.env.emplace_back("B2_ACCOUNT_KEY", c.secret_key.value_or(""));
    } else if (p == "gcs") {
        if (!c.bucket) return tl::unexpected(RmmError::policy_invalid("bucket required"));
        r.repository = "gs:" + *c.bucket + ":" + prefix;
        r.env.emplace_back("GOOGLE_PROJECT_ID", c.region.value_or(""));
        r.service_account_json = c.service_account_json;
    } else if (p == "azure") {
        if (!c.bucket) return tl::unexpected(RmmError::policy_invalid("bucket required"));
        r.repository = "azure:" + *c.bucket + ":" + prefix;
        if (c.connection_string)
            r.env.emplace_back("AZURE_CONNECTION_STRING", *c.connection_string);
        if (c.sas_token) r.env.emplace_back("AZURE_ACCOUNT_SAS", *c.sas_token);
        if (c.access_key) r.env.emplace_back("AZURE_ACCOUNT_NAME", *c.access_key);
        if (c.secret_key) r.env.emplace_back("AZURE_ACCOUNT_KEY", *c.secret_key);
    } else if (p == "local") {
        if (!c.local_path) return tl::unexpected(RmmError::policy_invalid("localPath required"));
        r.repository = *c.local_path;
    } else {
        return tl::unexpected(RmmError::policy_invalid("unsupported storage provider: " + p));
    }
    return r;
}

std::string redact_repository(std::string_view repository) {
    std::string out(repository);
    const auto scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    const auto start = scheme + 3;
    const auto end = out.find_first_of("/?#", start);
    const auto at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
    return out;
}

std::string redact_in(std::string_view text, std::string_view repository) {
    std::string out(text);
    const std::string redacted = redact_repository(repository);
    if (repository.empty() || redacted == repository) return out;
    for (std::size_t at = out.find(repository); at != std::string::npos;
         at = out.find(repository, at + redacted.size()))
        out.replace(at, repository.size(), redacted);
    return out;
}

}  // namespace rmm_restic::repo
