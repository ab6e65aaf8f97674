#include "rmm_restic/repo.hpp"

#include <algorithm>
#include <cctype>

namespace rmm_restic::repo {

namespace {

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

// The host of "http://[user@]host[:port][/...]".
std::string url_host(std::string_view rest) {
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return std::string(
            authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(const std::string& host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted-quad form.
    if (h.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : h) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

}  // namespace

tl::expected<ResticRepo, RmmError> build_repo(const config::StorageCredentials& c) {
    const std::string prefix = trim_slashes(c.path_prefix);
    const std::string& p = c.provider;
    ResticRepo r;
    if (p == "s3" || p == "wasabi") {
        if (!c.bucket) return tl::unexpected(RmmError::policy_invalid("bucket required"));
        const std::string endpoint = c.endpoint ? *c.endpoint : std::string(kDefaultS3Endpoint);
        const std::string low = lower(endpoint);
        if (low.rfind("http://", 0) == 0 && !is_loopback_host(url_host(endpoint.substr(7))))
            return tl::unexpected(RmmError::policy_invalid(
                "S3 endpoint must use https (http only for a loopback host)"));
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

}  // namespace rmm_restic::repo
