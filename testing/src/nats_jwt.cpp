#include "rmm_testing/nats_jwt.hpp"

#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

namespace rmm_testing {

namespace {

// Independent of the product's encoders on purpose: the tests compare the two.
std::string base32(const std::uint8_t* data, std::size_t len) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::string base64url(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(data[k]); };
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (data.size() - i == 1) {
        std::uint32_t v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (data.size() - i == 2) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t len) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

std::uint8_t role_byte(char role) {
    switch (role) {
        case 'O':
            return 14 << 3;
        case 'A':
            return 0;
        case 'U':
            return 20 << 3;
        case 'N':
            return 13 << 3;
        case 'C':
            return 2 << 3;
    }
    throw std::invalid_argument("unknown nkey role");
}

std::string encode_with_crc(std::vector<std::uint8_t> raw) {
    std::uint16_t crc = crc16(raw.data(), raw.size());
    raw.push_back(static_cast<std::uint8_t>(crc & 0xff));
    raw.push_back(static_cast<std::uint8_t>(crc >> 8));
    return base32(raw.data(), raw.size());
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

std::string sha256_base32(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return base32(d, sizeof d);
}

nlohmann::json base_claims(const std::string& name, const NKey& issuer, const NKey& subject) {
    nlohmann::json c;
    c["iat"] = static_cast<std::int64_t>(std::time(nullptr));
    c["iss"] = issuer.public_key;
    c["name"] = name;
    c["sub"] = subject.public_key;
    return c;
}

}  // namespace

NKey NKey::create(char role) {
    NKey k;
    k.role = role;
    if (RAND_bytes(k.raw_seed.data(), static_cast<int>(k.raw_seed.size())) != 1)
        throw std::runtime_error("RAND_bytes");
    std::uint8_t rb = role_byte(role);
    std::vector<std::uint8_t> seed_raw{static_cast<std::uint8_t>((18 << 3) | (rb >> 5)),
                                       static_cast<std::uint8_t>((rb & 31) << 3)};
    seed_raw.insert(seed_raw.end(), k.raw_seed.begin(), k.raw_seed.end());
    k.seed = encode_with_crc(seed_raw);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, k.raw_seed.data(), k.raw_seed.size()));
    std::vector<std::uint8_t> pub(33);
    pub[0] = rb;
    std::size_t len = 32;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data() + 1, &len) != 1)
        throw std::runtime_error("ed25519");
    k.public_key = encode_with_crc(pub);
    return k;
}

std::string NKey::sign(std::string_view data) const {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw_seed.data(), raw_seed.size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("ed25519 sign");
    return sig;
}

std::string encode_nats_jwt(const std::string& claims_json_without_jti, const NKey& issuer) {
    nlohmann::json claims = nlohmann::json::parse(claims_json_without_jti);
    claims["jti"] = sha256_base32(claims.dump());
    std::string header = base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})");
    std::string body = base64url(claims.dump());
    std::string signing_input = header + "." + body;
    return signing_input + "." + base64url(issuer.sign(signing_input));
}

NatsOperator NatsOperator::create(const std::string& name) {
    NatsOperator op;
    op.key = NKey::create('O');
    nlohmann::json c = base_claims(name, op.key, op.key);
    c["nats"] = {{"type", "operator"}, {"version", 2}};
    op.jwt = encode_nats_jwt(c.dump(), op.key);
    return op;
}

NatsAccount NatsOperator::create_account(const std::string& name) const {
    NatsAccount a;
    a.key = NKey::create('A');
    a.operator_key = key;
    nlohmann::json c = base_claims(name, key, a.key);
    c["nats"] = {{"type", "account"},
                 {"version", 2},
                 {"limits",
                  {{"subs", -1},
                   {"data", -1},
                   {"payload", -1},
                   {"imports", -1},
                   {"exports", -1},
                   {"wildcards", true},
                   {"conn", -1},
                   {"leaf", -1}}}};
    a.jwt = encode_nats_jwt(c.dump(), key);
    return a;
}

NatsUser NatsAccount::create_user(const std::string& name, const UserPermissions& p,
                                  std::int64_t expires_at) const {
    NatsUser u;
    u.key = NKey::create('U');
    nlohmann::json c = base_claims(name, key, u.key);
    if (expires_at != 0) c["exp"] = expires_at;
    nlohmann::json nats = {
        {"type", "user"}, {"version", 2}, {"subs", -1}, {"data", -1}, {"payload", -1}};
    auto perm = [](const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
        nlohmann::json j = nlohmann::json::object();
        if (!allow.empty()) j["allow"] = allow;
        if (!deny.empty()) j["deny"] = deny;
        return j;
    };
    if (!p.pub_allow.empty() || !p.pub_deny.empty()) nats["pub"] = perm(p.pub_allow, p.pub_deny);
    if (!p.sub_allow.empty() || !p.sub_deny.empty()) nats["sub"] = perm(p.sub_allow, p.sub_deny);
    c["nats"] = nats;
    u.jwt = encode_nats_jwt(c.dump(), key);
    return u;
}

std::string creds_file_text(const std::string& jwt, const std::string& seed) {
    return "-----BEGIN NATS USER JWT-----\n" + jwt + "\n------END NATS USER JWT------\n\n" +
           "-----BEGIN USER NKEY SEED-----\n" + seed + "\n------END USER NKEY SEED------\n";
}

}  // namespace rmm_testing
