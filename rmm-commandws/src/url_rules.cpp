#include "url_rules.hpp"

#include <boost/asio/ip/address.hpp>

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

}  // namespace rmm_commandws::detail
