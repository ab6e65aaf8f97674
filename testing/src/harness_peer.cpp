#include "rmm_testing/harness_peer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nats/nats.h>

#include <memory>
#include <stdexcept>

namespace rmm_testing {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_key(const std::array<std::uint8_t, 32>& seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw std::runtime_error("ed25519: bad seed");
    return key;
}

void append_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void append_bytes_field(std::string& out, std::uint32_t number, std::string_view value) {
    append_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2U);
    append_varint(out, value.size());
    out.append(value);
}

[[noreturn]] void fail(const char* what, natsStatus s) {
    throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s));
}

}  // namespace

CommandSigningKey CommandSigningKey::generate() {
    CommandSigningKey k;
    if (RAND_bytes(k.seed.data(), static_cast<int>(k.seed.size())) != 1)
        throw std::runtime_error("RAND_bytes");
    Pkey key = private_key(k.seed);
    std::size_t len = k.public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), k.public_key.data(), &len) != 1 || len != 32)
        throw std::runtime_error("ed25519: public key");
    return k;
}

std::string CommandSigningKey::sign(std::string_view message) const {
    Pkey key = private_key(seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw std::runtime_error("ed25519: sign init");
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != 64)
        throw std::runtime_error("ed25519: sign");
    return sig;
}

std::string sign_envelope(std::string_view unsigned_envelope, const CommandSigningKey& key,
                          std::string_view signing_key_id) {
    std::string out(unsigned_envelope);
    append_bytes_field(out, 10, key.sign(unsigned_envelope));
    if (!signing_key_id.empty()) append_bytes_field(out, 11, signing_key_id);
    return out;
}

std::string append_signature_field(std::string_view envelope, std::string_view signature) {
    std::string out(envelope);
    append_bytes_field(out, 10, signature);
    return out;
}

struct HarnessPeer::Impl {
    natsConnection* nc = nullptr;
    std::vector<natsSubscription*> subs;
    ~Impl() {
        for (auto* s : subs) natsSubscription_Destroy(s);
        if (nc) natsConnection_Destroy(nc);
    }
};

HarnessPeer::HarnessPeer(const std::string& url, const std::optional<std::filesystem::path>& creds)
    : impl_(std::make_unique<Impl>()) {
    natsOptions* opts = nullptr;
    if (natsStatus s = natsOptions_Create(&opts); s != NATS_OK) fail("nats options", s);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 50);
    if (creds) natsOptions_SetUserCredentialsFromFiles(opts, creds->c_str(), nullptr);
    // libnats 3.4 drops the nonce signature from CONNECT when the signature's first byte is
    // zero (its encoder takes the raw bytes for a C string), so with credentials one
    // connection in 256 is refused. The server sends a new nonce on every connection: a
    // refused attempt is retried a few times before the refusal counts.
    natsStatus s = NATS_OK;
    for (int attempt = 0; attempt < (creds ? 5 : 1); ++attempt) {
        s = natsConnection_Connect(&impl_->nc, opts);
        if (s != NATS_CONNECTION_AUTH_FAILED) break;
    }
    natsOptions_Destroy(opts);
    if (s != NATS_OK) fail("harness peer connect", s);
}

HarnessPeer::~HarnessPeer() = default;

void HarnessPeer::publish(const std::string& subject, std::string_view data,
                          const std::string& reply) {
    const int len = static_cast<int>(data.size());
    natsStatus s = reply.empty()
                       ? natsConnection_Publish(impl_->nc, subject.c_str(), data.data(), len)
                       : natsConnection_PublishRequest(impl_->nc, subject.c_str(), reply.c_str(),
                                                       data.data(), len);
    if (s != NATS_OK) fail("harness peer publish", s);
    if (natsStatus f = natsConnection_FlushTimeout(impl_->nc, 5000); f != NATS_OK)
        fail("harness peer flush", f);
}

void HarnessPeer::publish_batch(const std::string& subject,
                                const std::vector<std::string>& payloads) {
    for (const auto& data : payloads) {
        natsStatus s = natsConnection_Publish(impl_->nc, subject.c_str(), data.data(),
                                              static_cast<int>(data.size()));
        if (s != NATS_OK) fail("harness peer publish", s);
    }
    if (natsStatus f = natsConnection_FlushTimeout(impl_->nc, 10000); f != NATS_OK)
        fail("harness peer flush", f);
}

std::size_t HarnessPeer::subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    if (natsStatus s = natsConnection_SubscribeSync(&sub, impl_->nc, subject.c_str()); s != NATS_OK)
        fail("harness peer subscribe", s);
    natsSubscription_SetPendingLimits(sub, -1, -1);
    impl_->subs.push_back(sub);
    if (natsStatus f = natsConnection_FlushTimeout(impl_->nc, 5000); f != NATS_OK)
        fail("harness peer flush", f);
    return impl_->subs.size() - 1;
}

std::optional<PeerMessage> HarnessPeer::next(std::size_t subscription,
                                             std::chrono::milliseconds timeout) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, impl_->subs.at(subscription),
                                 static_cast<std::int64_t>(timeout.count())) != NATS_OK)
        return std::nullopt;
    PeerMessage m{
        natsMsg_GetSubject(msg), natsMsg_GetReply(msg) ? natsMsg_GetReply(msg) : "",
        std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)))};
    natsMsg_Destroy(msg);
    return m;
}

std::string HarnessPeer::new_inbox() const {
    natsInbox* inbox = nullptr;
    if (natsStatus s = natsInbox_Create(&inbox); s != NATS_OK) fail("inbox", s);
    std::string out(inbox);
    natsInbox_Destroy(inbox);
    return out;
}

}  // namespace rmm_testing
