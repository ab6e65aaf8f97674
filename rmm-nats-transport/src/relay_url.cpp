#include "rmm_nats_transport/relay_url.hpp"
#include <rmm_base/fs.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "rmm_base/text.hpp"

namespace rmm_nats_transport::relay_url {

namespace {

bool is_loopback(const boost::urls::url_view& u) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            return u.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6:
            return u.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name:
            return rmm_base::text::iequals_ascii(u.host(), "localhost");
        default:
            return false;
    }
}

}  // namespace

tl::expected<std::string, std::string> validate_relay_url(std::string_view candidate) {
    std::string_view trimmed = rmm_base::text::trim(candidate);
    if (trimmed.empty()) return tl::make_unexpected(std::string("relay url: empty"));
    auto parsed = boost::urls::parse_absolute_uri(trimmed);
    if (!parsed) return tl::make_unexpected("relay url: parse: " + parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    if (!u.has_authority() || u.encoded_host().empty())
        return tl::make_unexpected(std::string("relay url: missing host"));
    const std::string scheme = rmm_base::text::to_lower_ascii(u.scheme());
    if (scheme == "wss") return std::string(trimmed);
    if (scheme == "ws") {
        if (is_loopback(u)) return std::string(trimmed);
        return tl::make_unexpected(
            std::string("relay url: refusing plaintext ws:// to a non-loopback host (production "
                        "requires wss://)"));
    }
    return tl::make_unexpected("relay url: unsupported scheme '" + scheme +
                               "' (want wss://, or ws:// only for localhost)");
}

std::optional<std::string> read_relay_url_file(const std::filesystem::path& path) {
    // A link is followed; never blocking (a FIFO in its place), never more than 16 MiB.
    auto read =
        rmm_base::fs::read_regular_file(path, 16 * 1024 * 1024, rmm_base::fs::Links::Follow);
    if (!read) return std::nullopt;
    const std::string text = std::move(*read);
    if (!rmm_base::text::is_utf8(text)) return std::nullopt;
    std::string_view trimmed = rmm_base::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

tl::expected<void, std::string> persist_relay_url(std::string_view url,
                                                  const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return tl::make_unexpected("relay url: mkdir " + dir.string() + ": " + ec.message());
    }
    std::filesystem::path tmp = path;
    tmp.replace_extension(".txt.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return tl::make_unexpected("relay url: write: " + std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < url.size()) {
        ssize_t n = ::write(fd, url.data() + done, url.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return tl::make_unexpected("relay url: write: " + std::string(std::strerror(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return tl::make_unexpected("relay url: write: " + std::string(std::strerror(errno)));
    std::filesystem::rename(tmp, path, ec);
    if (ec) return tl::make_unexpected("relay url: rename: " + ec.message());
    return {};
}

tl::expected<std::optional<std::string>, std::string> parse_relay_url_update(
    std::string_view json_text) {
    nlohmann::json j = rmm_base::json::parse_bounded(json_text).value_or(
        nlohmann::json(nlohmann::json::value_t::discarded));
    if (j.is_discarded() || !j.is_object()) return std::optional<std::string>{};
    auto type = j.find("type");
    if (type == j.end() || !type->is_string() ||
        type->get<std::string>() != "nats_relay_url_update")
        return std::optional<std::string>{};
    auto url = j.find("natsRelayUrl");
    if (url == j.end() || !url->is_string())
        return tl::make_unexpected(std::string("nats_relay_url_update: missing natsRelayUrl"));
    auto valid = validate_relay_url(url->get<std::string>());
    if (!valid) return tl::make_unexpected(valid.error());
    return std::optional<std::string>(std::move(*valid));
}

std::string default_relay_url() {
    return "wss://" + std::string(build_settings::control_plane_host()) + "/nats";
}

std::string resolve_nats_relay_url(const std::optional<std::string>& from_env,
                                   const std::optional<std::string>& from_file) {
    for (const auto* candidate : {&from_env, &from_file}) {
        if (!candidate->has_value()) continue;
        if (auto ok = validate_relay_url(**candidate)) return *ok;
    }
    return default_relay_url();
}

void store_pushed_relay_url(std::string_view candidate, const std::filesystem::path& path,
                            std::string_view source) {
    constexpr std::string_view kTarget = "rmm_nats_transport::relay_url";
    auto valid = validate_relay_url(candidate);
    if (!valid) return;
    if (auto stored = read_relay_url_file(path); stored && *stored == *valid) return;
    auto persisted = persist_relay_url(*valid, path);
    // A server can push a new value in every answer: a few records a minute at most, then
    // one with the count left out.
    static auto* const records = new rmm_base::log::RecordBudget(std::string(kTarget));
    constexpr std::string_view kPersisted = "nats.relay_url.persisted";
    constexpr std::string_view kFailed = "nats.relay_url.persist_failed";
    if (persisted) {
        if (records->admit(rmm_base::log::Level::Info, kPersisted))
            rmm_base::log::info(kTarget, "", {{"event", kPersisted}, {"source", source}});
    } else if (records->admit(rmm_base::log::Level::Warn, kFailed)) {
        rmm_base::log::warn(kTarget, "",
                            {{"event", kFailed}, {"source", source}, {"error", persisted.error()}});
    }
}

}  // namespace rmm_nats_transport::relay_url
