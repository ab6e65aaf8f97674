// Wire-protocol hot paths: decoding a signed command envelope, canonical bytes, signature
// verification, reply and event encoding; libprotobuf's parse of the same bytes alongside.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "rmm_protocol/agent_event.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "rmm_protocol/command_signature.hpp"

#if __has_include("veltrane/agent/v1/agent.pb.h")
#include "veltrane/agent/v1/agent.pb.h"
#define RMM_HAVE_ORACLE 1
#endif

namespace {

namespace rp = rmm_protocol;
using rp::ByteVec;
using rp::CommandEnvelope;

struct Signer {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    ByteVec public_key = ByteVec(32);

    Signer() {
        const ByteVec seed(32, 42);
        key.reset(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        std::size_t len = public_key.size();
        EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len);
    }
    std::string sign(const ByteVec& msg) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg.data(),
                       msg.size());
        return sig;
    }
};

const Signer& signer() {
    static const Signer s;
    return s;
}

CommandEnvelope base_envelope() {
    CommandEnvelope e;
    e.id = "6f1c2b9e-8d4a-4c1e-9b3f-2a7d5e8c1f04";
    e.correlation_id = "c0ffee00-1234-4abc-8def-0123456789ab";
    e.schema_version = 1;
    e.issued_at = rp::Timestamp{1765700000, 123456789};
    e.expires_at = rp::Timestamp{1765700300, 123456789};
    e.issued_by = "operator@example.test";
    e.tenant_id = "tenant-7f3a";
    e.agent_id = "agent-19c2d4";
    e.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    e.signing_key_id = "cmd-signing-2026-01";
    return e;
}

// The wire bytes of a signed envelope carrying `command`.
ByteVec signed_wire(rp::command_envelope::Command command) {
    CommandEnvelope e = base_envelope();
    e.command = std::move(command);
    e.signature = signer().sign(rp::command_signature::canonical_command_bytes(e));
    // Wire bytes: the canonical bytes with fields 10 and 11 appended (field order does not
    // matter to a decoder; the sizes are those of a real envelope).
    ByteVec wire = rp::command_signature::canonical_command_bytes(e);
    wire.push_back(0x52);
    wire.push_back(64);
    wire.insert(wire.end(), e.signature.begin(), e.signature.end());
    wire.push_back(0x5A);
    wire.push_back(static_cast<std::uint8_t>(e.signing_key_id.size()));
    wire.insert(wire.end(), e.signing_key_id.begin(), e.signing_key_id.end());
    return wire;
}

const ByteVec& file_op_wire() {
    static const ByteVec wire = [] {
        rp::CmdFileOp op;
        op.op = "read";
        op.args_json =
            R"({"path":"/var/log/syslog","offset":0,"length":65536,"encoding":"base64",)"
            R"("follow_symlinks":false,"max_bytes":1048576,"request_id":"7d1e3c52-aa41-4f0e-b6de-)"
            R"(9e7c0c2f1a33","mode":"tail","lines":200,"include_metadata":true})";
        op.args_json.resize(200, ' ');
        return signed_wire(op);
    }();
    return wire;
}

const ByteVec& open_terminal_wire() {
    static const ByteVec wire = [] {
        rp::OpenTerminalCommand open;
        open.session_id = "term-0b8f3a2e-5c1d-4e7f-9a6b-3c2d1e0f9a8b";
        open.shell_type = "bash";
        open.cols = 200;
        open.rows = 50;
        open.operator_id = "op-1234";
        open.record_session = true;
        open.working_directory = "/root";
        open.env = {{"TERM", "xterm-256color"},
                    {"LANG", "en_US.UTF-8"},
                    {"COLORTERM", "truecolor"},
                    {"TZ", "UTC"}};
        open.consent_mode = "none";
        return signed_wire(open);
    }();
    return wire;
}

const ByteVec& wire_for(int which) {
    return which == 0 ? file_op_wire() : open_terminal_wire();
}
const char* label_for(int which) {
    return which == 0 ? "cmd_file_op" : "cmd_open_terminal";
}

void BM_Decode(benchmark::State& state) {
    const ByteVec& wire = wire_for(static_cast<int>(state.range(0)));
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto env = CommandEnvelope::decode(wire);
        benchmark::DoNotOptimize(env);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

#ifdef RMM_HAVE_ORACLE
void BM_LibprotobufParse(benchmark::State& state) {
    const ByteVec& wire = wire_for(static_cast<int>(state.range(0)));
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        veltrane::agent::v1::CommandEnvelope env;
        const bool ok = env.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(env);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_LibprotobufParse)->Arg(0)->Arg(1);
#endif

void BM_CanonicalBytes(benchmark::State& state) {
    const auto env = *CommandEnvelope::decode(wire_for(static_cast<int>(state.range(0))));
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto bytes = rp::command_signature::canonical_command_bytes(env);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_CanonicalBytes)->Arg(0)->Arg(1);

void BM_Verify(benchmark::State& state) {
    const auto env = *CommandEnvelope::decode(wire_for(static_cast<int>(state.range(0))));
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    const auto canonical = rp::command_signature::canonical_command_bytes(env);
    const ByteVec sig(env.signature.begin(), env.signature.end());
    for (auto _ : state) {
        const bool ok = rp::command_signature::verify(canonical, sig, signer().public_key);
        if (!ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

// The whole per-command cost: decode, canonical bytes, verify.
void BM_DecodeCanonicalVerify(benchmark::State& state) {
    const ByteVec& wire = wire_for(static_cast<int>(state.range(0)));
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        const auto env = CommandEnvelope::decode(wire);
        const auto canonical = rp::command_signature::canonical_command_bytes(*env);
        const bool ok = rp::command_signature::verify(
            canonical,
            {reinterpret_cast<const std::uint8_t*>(env->signature.data()), env->signature.size()},
            signer().public_key);
        if (!ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_DecodeCanonicalVerify)->Arg(0)->Arg(1);

void BM_ReplyEncode(benchmark::State& state) {
    const auto reply =
        rp::CommandReply::completed("c0ffee00-1234-4abc-8def-0123456789ab",
                                    R"({"ok":true,"bytes":65536,"path":"/var/log/syslog"})",
                                    rp::Timestamp{1765700000, 123456789});
    for (auto _ : state) {
        auto bytes = reply.encode_to_vec();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReplyEncode);

void BM_ExtendedHeartbeatEncode(benchmark::State& state) {
    rp::AgentEvent e = rp::build_event_envelope("tenant-7f3a", "agent-19c2d4");
    rp::HeartbeatExtendedEvent x;
    x.full.emplace();
    x.full->light = rp::HeartbeatLightEvent{86400, true, 0};
    for (int i = 0; i < 200; ++i)
        x.services.push_back(
            {"unit-" + std::to_string(i) + ".service", "Some service", "active", "unknown"});
    x.firewall.emplace();
    x.firewall->engine = "nftables";
    for (int i = 0; i < 50; ++i) {
        rp::FirewallRule r;
        r.id = std::to_string(i);
        r.chain = "INPUT";
        r.action = "ALLOW";
        r.protocol = "tcp";
        r.port = std::to_string(1000 + i);
        r.conn_state = {"NEW", "ESTABLISHED"};
        r.raw = "tcp dport " + *r.port + " ct state new,established accept";
        x.firewall->rules.push_back(r);
    }
    e.event = x;
    for (auto _ : state) {
        auto bytes = e.encode_to_vec();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ExtendedHeartbeatEncode);

}  // namespace

BENCHMARK_MAIN();
