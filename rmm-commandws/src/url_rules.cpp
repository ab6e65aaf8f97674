#include "url_rules.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <rmm_base/text.hpp>

namespace rmm_commandws::detail {

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string h(host);
    for (auto& c : h)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (h == "localhost") return true;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(h, ec);
    return !ec && addr.is_loopback();
}

std::optional<std::string> plain_remote_host(std::string_view url, std::string_view plain_scheme) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    if (!rmm_base::text::iequals_ascii(parsed->scheme(), plain_scheme)) return std::nullopt;
    const std::string host(parsed->encoded_host());
    if (host.empty() || is_loopback_host(host)) return std::nullopt;
    return host;
}

}  // namespace rmm_commandws::detail
