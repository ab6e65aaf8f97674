// The script backend client: the pending-jobs list and its records, their conversion into
// run requests, and the posted result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/sandbox/types.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

#include "rmm_scripts/types.hpp"

namespace rmm_scripts::api {

using rmm_common::error::RmmError;

// The source of the bearer token of both requests; safe to call from several tasks.
class TokenProvider {
  public:
    virtual ~TokenProvider() = default;
    virtual boost::asio::awaitable<tl::expected<std::string, RmmError>> get_token() = 0;
};

// One job of the pending-jobs list.
struct BackendPending {
    std::string id;
    std::string name;
    std::string shell;
    std::string content;
    std::optional<std::uint32_t> timeout_seconds;
    std::string run_as;
    std::string assigned_at;
    std::string hash_sha256;
    std::map<std::string, std::string> env;
};

// One element of the list as read: the record, or why it could not be read (with its
// `id` when the element carried one as a string).
struct PendingRecord {
    std::optional<BackendPending> job;
    std::optional<std::string> id;
    std::string error;  // the reader's text when `job` is none
};

// Reads the pending-jobs body: a JSON array whose elements are read one by one. Fails
// only when the body is not JSON or not an array (the reader's text).
[[nodiscard]] tl::expected<std::vector<PendingRecord>, std::string> read_pending(
    std::string_view body);

// Interpreter, account, expected hash and time limit of one job; the only error is
// "api: unknown shell '{}'".
[[nodiscard]] tl::expected<rmm_base::sandbox::types::ExecSpec, RmmError> into_exec_spec(
    BackendPending job);

// The result body: compact JSON with the keys exitCode, stdout, stderr, durationSeconds,
// errorMessage (only with an error text) and timeout; outputs cut to 65,536 characters,
// the error text to 1,000.
std::string backend_result_json(const types::ScriptResult& result, std::string_view stdout_text,
                                std::string_view stderr_text,
                                const std::optional<std::string>& error_message);

// One job of a fetch: its run request, or the error of its conversion.
struct PendingJob {
    std::optional<std::string> id;  // none when the element carried no string id
    std::optional<rmm_base::sandbox::types::ExecSpec> spec;
    std::optional<RmmError> error;  // when `spec` is none
};

struct ApiClientOptions {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds timeout{30000};
    // The job list is held whole while it is read; past this a fetch fails (a peer that never
    // ends its answer), far above any real list of scripts.
    std::size_t max_list_bytes = std::size_t{256} * 1024 * 1024;
};

class ApiClient {
  public:
    // Fails with "api: build client: {}" when the HTTP client cannot be built. The base URL is
    // not checked here: one that does not parse fails each request. A base URL that carries
    // the token in the clear (plain http to a host that is not loopback) is used as given,
    // with one warning "script.api.plain_http" naming the host.
    [[nodiscard]] static tl::expected<std::shared_ptr<ApiClient>, RmmError> create(
        std::string base_url, std::shared_ptr<TokenProvider> token_provider,
        ApiClientOptions options = {});

    // The listed jobs in list order, each converted on its own; errors of the request, its
    // status, or a body that cannot be read or is not a JSON array fail the whole fetch.
    boost::asio::awaitable<tl::expected<std::vector<PendingJob>, RmmError>> fetch_pending(
        std::string agent_id) const;
    boost::asio::awaitable<tl::expected<void, RmmError>> post_result(
        std::string agent_id, types::ScriptResult result, std::string stdout_text,
        std::string stderr_text, std::optional<std::string> error_message) const;

    const std::string& base_url() const noexcept { return base_url_; }

    struct Impl;
    explicit ApiClient(std::string base_url, std::shared_ptr<Impl> impl)
        : base_url_(std::move(base_url)), impl_(std::move(impl)) {}

  private:
    std::string base_url_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace rmm_scripts::api
