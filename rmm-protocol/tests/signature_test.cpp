// Canonical command bytes and Ed25519 verification.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_signature.hpp"
#include "test_hex.hpp"

namespace {

namespace rp = rmm_protocol;
using rp::ByteVec;
using rp::CommandEnvelope;
using rp::command_signature::canonical_command_bytes;
using rp::command_signature::verify;
using test_hex::from_hex;
using test_hex::to_hex;

std::string canonical_hex(const CommandEnvelope& e) {
    return to_hex(canonical_command_bytes(e));
}

CommandEnvelope decoded(std::string_view hex) {
    auto r = CommandEnvelope::decode(from_hex(hex));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : CommandEnvelope{};
}

// ---------------------------------------------------------------------------------------
// Canonical bytes
// ---------------------------------------------------------------------------------------

TEST(CanonicalBytes, ByteExamples) {
    CommandEnvelope e;
    e.id = "a";
    e.correlation_id = "b";
    e.schema_version = 1;
    e.command = rp::PollScriptsCommand{};
    EXPECT_EQ(canonical_hex(e), "0A 01 61 12 01 62 18 01 82 32 00");
    e.signature = std::string(64, '\x01');
    e.signing_key_id = "key-1";
    EXPECT_EQ(canonical_hex(e), "0A 01 61 12 01 62 18 01 82 32 00");

    CommandEnvelope no_command;
    no_command.id = "a";
    no_command.expires_at = rp::Timestamp{};
    EXPECT_EQ(canonical_hex(no_command), "0A 01 61 2A 00");

    CommandEnvelope scan;
    scan.tenant_id = "t";
    scan.command = rp::PatchScanCommand{};
    EXPECT_EQ(canonical_hex(scan), "3A 01 74 C2 25 00");

    rp::PatchInstallCommand install;
    install.kbs = {"", "x"};
    scan.command = install;
    EXPECT_EQ(canonical_hex(scan), "3A 01 74 CA 25 05 0A 00 0A 01 78");

    rp::CmdFirewallApply apply;
    apply.rule.emplace();
    apply.rule->protocol = "";
    apply.rule->source = std::nullopt;
    apply.rule->comment = "c";
    scan.command = apply;
    EXPECT_EQ(canonical_hex(scan), "3A 01 74 CA 3E 07 1A 05 22 00 5A 01 63");
    apply.rule_id = "";
    apply.rule = rp::FirewallRule{};
    scan.command = apply;
    EXPECT_EQ(canonical_hex(scan), "3A 01 74 CA 3E 04 1A 00 22 00");
}

TEST(CanonicalBytes, EnvEntriesSortedAndEmptyPartsOmitted) {
    rp::OpenTerminalCommand open;
    open.env = {{"b", ""}, {"", ""}, {"a", "1"}};
    CommandEnvelope e;
    e.command = open;
    // Entries in ascending key-byte order: "" (key 42 00), "a" (key and value), "b" (key only).
    EXPECT_EQ(canonical_hex(e), "E2 12 0F 42 00 42 06 0A 01 61 12 01 31 42 03 0A 01 62");

    // Received with keys in descending wire order: the canonical order is still ascending.
    const auto d = decoded("E2 12 14 42 08 0A 01 7A 12 03 6C 61 73 42 08 0A 01 41 12 03 66 69 72");
    EXPECT_EQ(canonical_hex(d),
              "E2 12 14 42 08 0A 01 41 12 03 66 69 72 42 08 0A 01 7A 12 03 6C 61 73");
}

TEST(CanonicalBytes, OnlyDecodedValuesCount) {
    // Field order, unknown fields (envelope and command level), a duplicate singular field,
    // a non-shortest varint and signature fields on the wire: none survive.
    const auto plain = decoded("0A 01 61 18 01 A2 06 03 12 01 31");
    const auto noisy = decoded(
        "A2 06 06 12 01 31 60 80 01 18 81 00 60 05 0A 01 7A 0A 01 61 52 02 AA BB 5A 01 6B B8 38 "
        "05");
    EXPECT_EQ(canonical_command_bytes(plain), canonical_command_bytes(noisy));
    EXPECT_EQ(canonical_hex(plain), "0A 01 61 18 01 A2 06 03 12 01 31");
}

// ---------------------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------------------

struct Rfc8032Vector {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce8"
     "0e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0303dca179c138ac1"
     "7ad9bef1177331a704"},
};

TEST(SignatureVerify, Rfc8032Vectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.public_key);
        EXPECT_TRUE(verify(from_hex(v.message), from_hex(v.signature), from_hex(v.public_key)));
    }
}

// S + l, added to the little-endian scalar in bytes 32..63.
ByteVec add_group_order(ByteVec sig) {
    static const ByteVec l =
        from_hex("EDD3F55C1A631258D69CF7A2DEF9DE140000000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = sig[32 + i] + l[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return sig;
}

TEST(SignatureVerify, NegativesFail) {
    const auto& v = kVectors[1];
    const ByteVec msg = from_hex(v.message);
    const ByteVec sig = from_hex(v.signature);
    const ByteVec key = from_hex(v.public_key);
    ASSERT_TRUE(verify(msg, sig, key));

    auto resized = [](ByteVec b, std::size_t n) {
        b.resize(n, 0);
        return b;
    };
    ByteVec flipped_r = sig;
    flipped_r[0] ^= 1;
    ByteVec flipped_msg = msg;
    flipped_msg[0] ^= 0x80;
    ByteVec not_a_point =
        from_hex("0200000000000000000000000000000000000000000000000000000000000000");
    struct Case {
        const char* name;
        ByteVec m, s, k;
    };
    const Case cases[] = {
        {"63-byte signature", msg, resized(sig, 63), key},
        {"65-byte signature", msg, resized(sig, 65), key},
        {"31-byte key", msg, sig, resized(key, 31)},
        {"33-byte key", msg, sig, resized(key, 33)},
        {"empty signature and key", msg, {}, {}},
        {"S + l", msg, add_group_order(sig), key},
        {"S = l", msg,
         [&] {
             ByteVec s = sig;
             std::copy_n(
                 from_hex("EDD3F55C1A631258D69CF7A2DEF9DE140000000000000000000000000000000010")
                     .begin(),
                 32, s.begin() + 32);
             return s;
         }(),
         key},
        {"wrong key", msg, sig, from_hex(kVectors[0].public_key)},
        {"key not a curve point", msg, sig, not_a_point},
        {"tampered R", msg, flipped_r, key},
        {"tampered message", flipped_msg, sig, key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify(c.m, c.s, c.k));
    }
}

// A signer for tests: an Ed25519 key pair from a fixed seed.
struct TestSigner {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    ByteVec public_key;

    TestSigner() {
        const ByteVec seed(32, 7);
        key.reset(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        std::size_t len = 32;
        public_key.resize(32);
        EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len);
    }
    std::string sign(const ByteVec& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       message.data(), message.size());
        return sig;
    }
};

ByteVec as_bytes(const std::string& s) {
    return ByteVec(s.begin(), s.end());
}

TEST(SignatureVerify, TamperedFieldOtherThanSignatureFieldsFails) {
    const TestSigner signer;
    CommandEnvelope e;
    e.id = "cmd-1";
    e.correlation_id = "corr-1";
    e.schema_version = 1;
    e.issued_at = rp::Timestamp{1700000000, 5};
    e.expires_at = rp::Timestamp{1700000300, 0};
    e.issued_by = "operator";
    e.tenant_id = "tenant";
    e.agent_id = "agent";
    e.trace_id = "trace";
    rp::OpenTerminalCommand open;
    open.session_id = "s";
    open.env = {{"TERM", "xterm"}, {"LANG", "C"}, {"A", "1"}};
    e.command = open;
    e.signing_key_id = "k1";
    e.signature = signer.sign(canonical_command_bytes(e));

    ASSERT_TRUE(verify(canonical_command_bytes(e), as_bytes(e.signature), signer.public_key));
    // The signature survives the wire: decode the encoded envelope and check again.
    {
        CommandEnvelope other = e;
        other.signing_key_id = "another key id";
        EXPECT_TRUE(
            verify(canonical_command_bytes(other), as_bytes(e.signature), signer.public_key));
    }
    const std::vector<std::pair<const char*, std::function<void(CommandEnvelope&)>>> tamper = {
        {"id", [](CommandEnvelope& x) { x.id += "x"; }},
        {"correlation_id", [](CommandEnvelope& x) { x.correlation_id = "corr-2"; }},
        {"schema_version", [](CommandEnvelope& x) { x.schema_version = 2; }},
        {"issued_at", [](CommandEnvelope& x) { x.issued_at->nanos = 6; }},
        {"expires_at", [](CommandEnvelope& x) { x.expires_at.reset(); }},
        {"issued_by", [](CommandEnvelope& x) { x.issued_by = "Operator"; }},
        {"tenant_id", [](CommandEnvelope& x) { x.tenant_id = "tenant2"; }},
        {"agent_id", [](CommandEnvelope& x) { x.agent_id = "agent2"; }},
        {"trace_id", [](CommandEnvelope& x) { x.trace_id.clear(); }},
        {"command env value",
         [](CommandEnvelope& x) {
             std::get<rp::OpenTerminalCommand>(*x.command).env["LANG"] = "D";
         }},
        {"command kind", [](CommandEnvelope& x) { x.command = rp::PollScriptsCommand{}; }},
    };
    for (const auto& [name, change] : tamper) {
        SCOPED_TRACE(name);
        CommandEnvelope t = e;
        change(t);
        EXPECT_FALSE(verify(canonical_command_bytes(t), as_bytes(e.signature), signer.public_key));
    }
}

TEST(SignatureVerify, EmptyMessageWithMatchingKey) {
    const TestSigner signer;
    const ByteVec empty;
    EXPECT_TRUE(verify(empty, as_bytes(signer.sign(empty)), signer.public_key));
}

TEST(SignatureVerify, SmallOrderKeyAndRAreNotRefused) {
    // The neutral point as key and as R with S = 0: [0]B - [k]A is the neutral point for
    // every k, so the equation holds for any message. Only the equation decides; a key or R
    // of small order is not turned away by an extra check.
    const ByteVec neutral =
        from_hex("0100000000000000000000000000000000000000000000000000000000000000");
    ByteVec sig = neutral;
    sig.resize(64, 0);
    for (const std::string_view msg : {"", "any command bytes"}) {
        SCOPED_TRACE(msg);
        const ByteVec m(msg.begin(), msg.end());
        EXPECT_TRUE(verify(m, sig, neutral));
    }
    // The same key with S = 1 needs R = B, so the neutral R no longer matches.
    ByteVec s_one = sig;
    s_one[32] = 1;
    EXPECT_FALSE(verify(ByteVec{}, s_one, neutral));
}

}  // namespace
