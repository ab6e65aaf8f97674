// The screened upload of a bundle: https only, a DNS host under the enrolled domain, no
// resolved address private (nor relayed to a private one), the client pinned to the
// screened addresses, proxies off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_base/http.hpp>
#include <rmm_common/net.hpp>

#include "rmm_diagnostic/error.hpp"
#include "rmm_diagnostic/types.hpp"

namespace rmm_diagnostic::upload {

using Resolver = std::function<tl::expected<std::vector<rmm_common::netclass::IpAddr>, std::string>(
    const std::string& host, std::uint16_t port)>;
// True when the address may be dialled.
using Screen = std::function<bool(const rmm_common::netclass::IpAddr&)>;

// Refuses private addresses and NAT64, 6to4 and Teredo forms of private IPv4 addresses.
bool screen_address(const rmm_common::netclass::IpAddr& addr) noexcept;

// The system resolver (getaddrinfo), addresses in its order.
tl::expected<std::vector<rmm_common::netclass::IpAddr>, std::string> system_resolve(
    const std::string& host, std::uint16_t port);

// What component tests replace; no command or option reaches these.
struct UploadDeps {
    Resolver resolve = system_resolve;
    Screen screen = screen_address;
    std::optional<std::string> ca_file;
};

[[nodiscard]] tl::expected<rmm_base::http::UrlParts, error::DiagnosticError> precheck_upload_url(
    std::string_view url, const std::optional<std::string>& enrolled_domain);

// Steps that cannot start the upload are errors; a sent PUT gives Succeeded or Failed.
boost::asio::awaitable<tl::expected<types::UploadOutcome, error::DiagnosticError>> upload_bundle(
    std::string url, std::optional<std::string> enrolled_domain, std::filesystem::path path,
    std::uint64_t size_bytes, UploadDeps deps = {});

}  // namespace rmm_diagnostic::upload
