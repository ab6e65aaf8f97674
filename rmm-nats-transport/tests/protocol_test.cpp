#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rmm_nats_transport/protocol.hpp"

namespace p = rmm_nats_transport::protocol;
using Type = p::ServerOp::Type;

namespace {

std::string text_of(const p::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Feeds `input` in pieces of `piece` bytes and collects the operations.
std::vector<p::ServerOp> feed_in_pieces(const std::string& input, std::size_t piece) {
    p::Parser parser;
    std::vector<p::ServerOp> ops;
    for (std::size_t i = 0; i < input.size(); i += piece) {
        auto r = parser.feed(std::string_view(input).substr(i, piece), ops);
        EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(parser.buffered(), 0u);
    return ops;
}

}  // namespace

TEST(Parser, StreamOfOperationsIsTheSameWhateverTheSplit) {
    const std::string stream =
        "INFO {\"server_id\":\"X\",\"max_payload\":1048576}\r\n"
        "PING\r\n"
        "MSG a.b 7 5\r\nhello\r\n"
        "MSG a.b 7 reply.1 0\r\n\r\n"
        "HMSG a.c 8 22 27\r\nNATS/1.0\r\nX-Key: v\r\n\r\nworld\r\n"
        "HMSG a.c 8 _INBOX.9 12 12\r\nNATS/1.0\r\n\r\n\r\n"
        "+OK\r\n"
        "PONG\r\n"
        "-ERR 'Permissions Violation for Publish to \"x\"'\r\n"
        "MSG bin 1 4\r\n\r\n\r\n\r\n";
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, stream.size()}) {
        SCOPED_TRACE(piece);
        auto ops = feed_in_pieces(stream, piece);
        ASSERT_EQ(ops.size(), 10u);
        EXPECT_EQ(ops[0].type, Type::Info);
        EXPECT_EQ(ops[1].type, Type::Ping);
        EXPECT_EQ(ops[2].type, Type::Msg);
        EXPECT_EQ(ops[2].subject, "a.b");
        EXPECT_EQ(ops[2].sid, 7u);
        EXPECT_FALSE(ops[2].reply);
        EXPECT_EQ(text_of(ops[2].payload), "hello");
        EXPECT_EQ(ops[3].reply, "reply.1");
        EXPECT_TRUE(ops[3].payload.empty());
        EXPECT_EQ(ops[4].subject, "a.c");
        EXPECT_EQ(text_of(ops[4].payload), "world");  // header block dropped
        EXPECT_EQ(ops[5].reply, "_INBOX.9");
        EXPECT_TRUE(ops[5].payload.empty());
        EXPECT_EQ(ops[6].type, Type::Ok);
        EXPECT_EQ(ops[7].type, Type::Pong);
        EXPECT_EQ(ops[8].type, Type::Err);
        EXPECT_EQ(ops[8].text, "Permissions Violation for Publish to \"x\"");
        EXPECT_EQ(text_of(ops[9].payload), "\r\n\r\n");  // payload bytes are opaque
    }
}

TEST(Parser, LargePayloadAcrossManyChunks) {
    std::string payload(900 * 1024, 'z');
    payload[0] = 'a';
    payload.back() = 'b';
    std::string stream =
        "MSG big 1 " + std::to_string(payload.size()) + "\r\n" + payload + "\r\nPING\r\n";
    auto ops = feed_in_pieces(stream, 4096);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].payload.size(), payload.size());
    EXPECT_EQ(text_of(ops[0].payload), payload);
    EXPECT_EQ(ops[1].type, Type::Ping);
}

TEST(Parser, ProtocolViolations) {
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"control line over the cap without CRLF", std::string(5000, 'A')},
        {"control line over the cap", "MSG " + std::string(5000, 'a') + " 1 1\r\n"},
        {"unknown operation", "HELLO\r\n"},
        {"MSG without size", "MSG a 1\r\n"},
        {"MSG with non-numeric size", "MSG a 1 x\r\n"},
        {"HMSG header larger than total", "HMSG a 1 10 5\r\n"},
        {"payload not followed by CRLF", "MSG a 1 2\r\nabcd"},
        {"absurd size", "MSG a 1 999999999999\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p::Parser parser;
        std::vector<p::ServerOp> ops;
        EXPECT_FALSE(parser.feed(c.input, ops));
    }
}

TEST(Parser, ControlLineJustUnderTheCapIsAccepted) {
    p::Parser parser;
    std::vector<p::ServerOp> ops;
    std::string line = "-ERR '" + std::string(4000, 'e') + "'\r\n";
    ASSERT_TRUE(parser.feed(line, ops));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].text.size(), 4000u);
}

TEST(Encode, ConnectCarriesNameProtocolHeadersAndAuth) {
    p::ConnectOptions o;
    o.name = "agent-a1";
    o.jwt = "eyJ.jwt";
    o.sig = "c2ln";
    std::string line = p::encode_connect(o);
    ASSERT_TRUE(line.starts_with("CONNECT "));
    ASSERT_TRUE(line.ends_with("\r\n"));
    auto j = nlohmann::json::parse(line.substr(8));
    EXPECT_EQ(j["name"], "agent-a1");
    EXPECT_EQ(j["protocol"], 1);
    EXPECT_EQ(j["headers"], true);
    EXPECT_EQ(j["verbose"], false);
    EXPECT_EQ(j["jwt"], "eyJ.jwt");
    EXPECT_EQ(j["sig"], "c2ln");
    p::ConnectOptions anon;
    anon.name = "agent-a1";
    auto j2 = nlohmann::json::parse(p::encode_connect(anon).substr(8));
    EXPECT_FALSE(j2.contains("jwt"));
    EXPECT_FALSE(j2.contains("sig"));
}

TEST(Encode, PubSubUnsub) {
    std::string out;
    p::append_pub(out, "a.b", std::string("x\r\ny", 4));
    p::append_sub(out, "c.>", 3);
    p::append_unsub(out, 3);
    EXPECT_EQ(out, std::string("PUB a.b 4\r\nx\r\ny\r\nSUB c.> 3\r\nUNSUB 3\r\n"));
    EXPECT_TRUE(p::is_valid_subject("tenant.t1.agent.a1.cmd.>"));
    EXPECT_FALSE(p::is_valid_subject(""));
    EXPECT_FALSE(p::is_valid_subject("a b"));
    EXPECT_FALSE(p::is_valid_subject("a\r\nPUB"));
}

TEST(Info, Fields) {
    auto info = p::parse_info(
        R"({"server_id":"S","max_payload":2048,"headers":true,"nonce":"abc","auth_required":true})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->server_id, "S");
    EXPECT_EQ(info->max_payload, 2048);
    EXPECT_TRUE(info->headers);
    EXPECT_EQ(info->nonce, "abc");
    EXPECT_FALSE(p::parse_info("[1]"));
    EXPECT_FALSE(p::parse_info("{"));
}
