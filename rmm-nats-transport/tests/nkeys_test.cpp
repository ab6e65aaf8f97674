#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "rmm_base/text.hpp"
#include "rmm_nats_transport/nkeys.hpp"
#include "rmm_testing/nats_jwt.hpp"

namespace nk = rmm_nats_transport::nkeys;

namespace {

bool verify_ed25519(const std::string& public_key_text, std::string_view data,
                    const std::array<std::uint8_t, 64>& sig) {
    auto raw = rmm_base::text::base32_decode(public_key_text);
    if (!raw || raw->size() != 35) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data() + 1, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, sig.data(), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

TEST(Crc16, XmodemCheckValue) {
    std::string_view check = "123456789";
    EXPECT_EQ(nk::crc16_xmodem(rmm_base::text::as_bytes(check)), 0x31c3);
}

TEST(KeyPair, DecodesAUserSeedAndSignsTheNonce) {
    auto user = rmm_testing::NKey::create('U');
    auto kp = nk::KeyPair::from_user_seed(user.seed);
    ASSERT_TRUE(kp) << kp.error();
    EXPECT_EQ(kp->type(), nk::KeyType::User);
    auto pub = kp->public_key();
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, user.public_key);
    auto sig = kp->sign(rmm_base::text::as_bytes(std::string_view("nonce-123")));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify_ed25519(user.public_key, "nonce-123", *sig));
    EXPECT_FALSE(verify_ed25519(user.public_key, "nonce-124", *sig));
}

TEST(KeyPair, RefusesBadSeeds) {
    auto user = rmm_testing::NKey::create('U');
    std::string flipped = user.seed;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    struct Case {
        std::string seed;
        std::string error;
    };
    const Case cases[] = {
        {"", "empty seed"},
        {"not-base32!", "invalid base32"},
        {user.seed.substr(0, 40), "invalid seed length"},
        {flipped, "invalid checksum"},
        {user.public_key, "invalid seed length"},
        {rmm_testing::NKey::create('A').seed, "not a user seed"},
        {rmm_testing::NKey::create('O').seed, "not a user seed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        auto kp = nk::KeyPair::from_user_seed(c.seed);
        ASSERT_FALSE(kp);
        EXPECT_EQ(kp.error(), c.error);
    }
}

TEST(KeyPair, MovedFromKeyIsWiped) {
    auto user = rmm_testing::NKey::create('U');
    auto kp = nk::KeyPair::from_user_seed(user.seed);
    ASSERT_TRUE(kp);
    nk::KeyPair moved = std::move(*kp);
    EXPECT_EQ(*moved.public_key(), user.public_key);
    // The moved-from object holds an all-zero seed, which derives a different key.
    EXPECT_NE(*kp->public_key(), user.public_key);
}
