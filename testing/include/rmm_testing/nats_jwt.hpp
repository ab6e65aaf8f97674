// In-process minting of NATS operator, account and user JWTs and NKEY seeds, for tests
// that run nats-server in operator mode (memory resolver).
//
//   auto op = rmm_testing::NatsOperator::create("test-op");
//   auto acct = op.create_account("tenant");
//   auto user = acct.create_user("agent", {.pub_allow = {"tenant.>"}});
//   write(creds_path, rmm_testing::creds_file_text(user.jwt, user.key.seed));
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_testing {

// An NKEY: Ed25519 key with its role prefix ('O' operator, 'A' account, 'U' user).
struct NKey {
    char role = 'U';
    std::array<std::uint8_t, 32> raw_seed{};
    std::string seed;        // "S?..." text form
    std::string public_key;  // "?..." text form

    static NKey create(char role);
    // Raw 64-byte Ed25519 signature.
    std::string sign(std::string_view data) const;
};

// "<header>.<claims>.<signature>" with an ed25519-nkey signature by `issuer`.
std::string encode_nats_jwt(const std::string& claims_json_without_jti, const NKey& issuer);

struct UserPermissions {
    std::vector<std::string> pub_allow;
    std::vector<std::string> pub_deny;
    std::vector<std::string> sub_allow;
    std::vector<std::string> sub_deny;
};

struct NatsUser {
    NKey key;
    std::string jwt;
};

struct NatsAccount {
    NKey key;
    NKey operator_key;
    std::string jwt;
    // `expires_at`: the JWT's "exp" claim in seconds since the Unix epoch (0: never expires).
    NatsUser create_user(const std::string& name, const UserPermissions& permissions = {},
                         std::int64_t expires_at = 0) const;
};

struct NatsOperator {
    NKey key;
    std::string jwt;
    static NatsOperator create(const std::string& name);
    NatsAccount create_account(const std::string& name) const;
};

// The decorated user-credentials file text (JWT block, blank line, seed block).
std::string creds_file_text(const std::string& jwt, const std::string& seed);

}  // namespace rmm_testing
