// The test control plane's own NATS peer: an independent client (libnats over TCP) that
// publishes signed commands to the agent and reads its replies and events, plus an
// Ed25519 command-signing key made and used with OpenSSL.
//
//   rmm_testing::HarnessPeer peer(server.client_url());             // or with a creds file
//   auto key = rmm_testing::CommandSigningKey::generate();
//   std::string signed_env = rmm_testing::sign_envelope(unsigned_env_bytes, key);
//   auto replies = peer.subscribe("tenant.t1.agent.a1.reply.>");
//   peer.publish("tenant.t1.agent.a1.cmd.x", signed_env);
//   auto msg = peer.next(replies, std::chrono::seconds(10));
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_testing {

struct CommandSigningKey {
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> public_key{};

    static CommandSigningKey generate();
    // The raw 64-byte Ed25519 signature of `message`.
    std::string sign(std::string_view message) const;
    std::vector<std::uint8_t> public_key_bytes() const {
        return {public_key.begin(), public_key.end()};
    }
};

// `unsigned_envelope`: a CommandEnvelope encoded without `signature` and `signing_key_id`
// (which is the form the agent re-creates to check a signature). Returns the same bytes
// with the Ed25519 signature over them appended as field 10 (and, when given, the key id
// as field 11). Field order on the wire does not matter to a protobuf reader.
std::string sign_envelope(std::string_view unsigned_envelope, const CommandSigningKey& key,
                          std::string_view signing_key_id = {});
// Field 10 with an arbitrary signature value (a forged or malformed one).
std::string append_signature_field(std::string_view envelope, std::string_view signature);

struct PeerMessage {
    std::string subject;
    std::string reply;
    std::string data;
};

class HarnessPeer {
  public:
    // Connects to nats://...; `creds` is the peer's own user credentials file (operator
    // mode). Throws std::runtime_error when the connection fails.
    explicit HarnessPeer(const std::string& url,
                         const std::optional<std::filesystem::path>& creds = std::nullopt);
    ~HarnessPeer();
    HarnessPeer(const HarnessPeer&) = delete;
    HarnessPeer& operator=(const HarnessPeer&) = delete;

    // Publishes and flushes; `reply` empty means no reply subject.
    void publish(const std::string& subject, std::string_view data, const std::string& reply = {});
    // Publishes every payload on `subject`, then flushes once.
    void publish_batch(const std::string& subject, const std::vector<std::string>& payloads);
    // Subscribes (flushed, so the server has it on return); the index is for next().
    std::size_t subscribe(const std::string& subject);
    // The next message of the subscription, or nothing after `timeout`.
    std::optional<PeerMessage> next(std::size_t subscription,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A fresh unique inbox subject.
    std::string new_inbox() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rmm_testing
