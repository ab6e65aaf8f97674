#include "rmm_protocol/command_signature.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "rmm_protocol/codec.hpp"

namespace rmm_protocol::command_signature {

namespace {

constexpr std::size_t kSignatureLen = 64;
constexpr std::size_t kPublicKeyLen = 32;

// The group order l = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S (little-endian) < l.
bool scalar_is_canonical(const std::uint8_t* s) noexcept {
    for (std::size_t i = 32; i-- > 0;) {
        if (s[i] < kGroupOrder[i]) return true;
        if (s[i] > kGroupOrder[i]) return false;
    }
    return false;  // equal to l
}

constexpr bool keep_for_signing(std::uint32_t number) {
    return number != 10 && number != 11;
}

}  // namespace

ByteVec canonical_command_bytes(const CommandEnvelope& envelope) {
    // Encoding the envelope without fields 10 and 11 gives the same bytes as encoding a copy
    // whose signature and signing key id were emptied, without copying anything.
    return codec::encode_if<keep_for_signing>(envelope);
}

bool verify(ByteSpan message, ByteSpan signature, ByteSpan public_key) noexcept {
    if (signature.size() != kSignatureLen || public_key.size() != kPublicKeyLen) return false;
    if (!scalar_is_canonical(signature.data() + 32)) return false;

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                    public_key.size()),
        &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace rmm_protocol::command_signature
