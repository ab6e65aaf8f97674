// Subject-token check, the credentials file and the nonce answer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rmm_base/crypto.hpp"
#include "rmm_base/text.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_nats_transport/nkeys.hpp"

namespace rmm_nats_transport {

namespace {

constexpr std::string_view kJwtBegin = "-----BEGIN NATS USER JWT-----";
constexpr std::string_view kJwtEnd = "------END NATS USER JWT------";
constexpr std::string_view kSeedBegin = "-----BEGIN USER NKEY SEED-----";
constexpr std::string_view kSeedEnd = "------END USER NKEY SEED------";

// Decodes the next scalar value of well-formed UTF-8 at `i`; ill-formed bytes give
// U+FFFD and advance by one.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    if (const auto c = rmm_base::text::next_code_point(s, i)) return *c;
    ++i;
    return 0xfffd;
}

// Reads a whole file; the error is the cause's text.
tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::make_unexpected(std::string(std::strerror(errno)));
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            rmm_base::crypto::secure_wipe(out);
            return tl::make_unexpected(std::string(std::strerror(err)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    rmm_base::crypto::secure_wipe(buf, sizeof buf);
    ::close(fd);
    return out;
}

// Wipes a string when it goes out of scope.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { rmm_base::crypto::secure_wipe(s); }
};

}  // namespace

tl::expected<void, NatsTransportError> validate_subject_token(std::string_view value,
                                                              std::string_view name) {
    bool ok = !value.empty();
    for (std::size_t i = 0; ok && i < value.size();) {
        char c = value[i];
        if (c == '.' || c == '*' || c == '>') {
            ok = false;
            break;
        }
        if (rmm_base::text::is_unicode_whitespace(next_scalar(value, i))) ok = false;
    }
    if (ok) return {};
    return tl::make_unexpected(NatsTransportError::config(
        std::string(name) +
        " is not a valid NATS subject token: " + rmm_base::text::debug_quote(value)));
}

std::optional<std::string> between(std::string_view contents, std::string_view start,
                                   std::string_view end) {
    std::size_t s = contents.find(start);
    if (s == std::string_view::npos) return std::nullopt;
    std::string_view after = contents.substr(s + start.size());
    std::size_t e = after.find(end);
    if (e == std::string_view::npos) return std::nullopt;
    return std::string(rmm_base::text::trim(after.substr(0, e)));
}

std::optional<std::pair<std::string, std::string>> parse_creds_file(std::string_view contents) {
    auto jwt = between(contents, kJwtBegin, kJwtEnd);
    auto seed = between(contents, kSeedBegin, kSeedEnd);
    if (!jwt || !seed) {
        if (seed) rmm_base::crypto::secure_wipe(*seed);
        return std::nullopt;
    }
    return std::make_pair(std::move(*jwt), std::move(*seed));
}

tl::expected<AuthAnswer, std::string> answer_nonce_from_creds(
    const std::filesystem::path& creds_path, std::string_view nonce) {
    auto text = read_file(creds_path);
    if (!text) return tl::make_unexpected("read creds: " + text.error());
    WipeOnExit wipe_text{*text};
    if (!rmm_base::text::is_utf8(*text))
        return tl::make_unexpected(std::string("read creds: stream did not contain valid UTF-8"));
    auto parsed = parse_creds_file(*text);
    if (!parsed) return tl::make_unexpected(std::string("creds file missing JWT or NKEY block"));
    WipeOnExit wipe_seed{parsed->second};
    auto key = nkeys::KeyPair::from_user_seed(parsed->second);
    if (!key) return tl::make_unexpected("nkey seed: " + key.error());
    auto sig = key->sign(rmm_base::text::as_bytes(nonce));
    if (!sig) return tl::make_unexpected("nkey sign: " + sig.error());
    AuthAnswer answer;
    answer.jwt = std::move(parsed->first);
    answer.sig = rmm_base::text::base64_encode(std::span<const std::uint8_t>(*sig),
                                               {rmm_base::text::Base64Alphabet::UrlSafe, false});
    return answer;
}

}  // namespace rmm_nats_transport
