// A scripted NATS server over a plain websocket, for what a real server will not do: announce
// any payload limit in its INFO (a real server keeps its figure within its own bounds), and
// refuse a publication over a limit of its own as a server does ("-ERR 'Maximum Payload
// Violation'", then the connection closed, the rest of the message unread).
//
// It answers CONNECT silently and PING with PONG, keeps each session's subscriptions (for
// `deliver`), and records every PUB it takes, the size of every PUB it reads, and every
// operation it reads with the websocket message that carried it. It can drop a session at a
// chosen PUB, and hold its answers to PINGs. One thread per connection (rmm_testing::RawPeer).
//
//   rmm_testing::FakeNatsWs server;
//   server.set_announced_max_payload(64);
//   auto client = co_await NatsClient::connect({server.url(), "t1", "a1", std::nullopt});
//   ... server.publications() ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rmm_testing {

class FakeNatsWs {
  public:
    struct Publication {
        std::string subject;
        std::string payload;
        int connection = 0;  // 1-based number of the session that carried it
    };
    // One operation read from the client.
    struct Operation {
        int connection = 0;   // 1-based number of the session
        int message = 0;      // 1-based number, within the session, of the websocket message
                              // that completed its line
        std::string verb;     // upper case: "CONNECT", "PING", "PUB", "SUB" …
        std::string subject;  // PUB and SUB; empty otherwise
    };

    // Binds 127.0.0.1:0 and serves at once.
    FakeNatsWs();
    ~FakeNatsWs();
    FakeNatsWs(const FakeNatsWs&) = delete;
    FakeNatsWs& operator=(const FakeNatsWs&) = delete;

    // "ws://127.0.0.1:{port}/".
    std::string url() const;

    // The "max_payload" the INFO of later sessions announces (default 1 MiB), written as
    // the JSON number it is.
    void set_announced_max_payload(std::int64_t announced);
    void set_announced_max_payload_text(std::string json_number);
    // The largest payload later sessions take; none (the default): what they announce.
    void set_enforced_max_payload(std::optional<std::int64_t> limit);
    // Protocol text that later sessions send right after their INFO, in the same frame
    // (further INFO lines, for one); empty (the default): nothing.
    void set_after_info(std::string ops);
    // While set, a new connection is closed before the websocket upgrade.
    void set_refusing(bool refusing);
    // While set, a session ends (its connection closed) right after it has answered the
    // client's first PING, the one that completes the client's handshake.
    void set_drop_after_handshake(bool drop);
    // The next PUB on `subject` that a session reads ends that session instead (its
    // connection closed, that PUB's payload and what follows unread; nothing taken); once.
    void set_drop_at_pub(std::string subject);
    // While set, sessions answer only their first PING (the one that completes the client's
    // handshake) and hold the PONG of every later one. Clearing it sends the held PONGs of
    // the open sessions.
    void set_holding_pongs(bool holding);
    // PINGs whose PONG is held in the open sessions.
    int held_pings() const;
    // Sends "MSG" to every open session's subscription that `subject` matches; how many.
    int deliver(const std::string& subject, const std::string& payload,
                const std::string& reply = {});
    // Drops every open session's TCP connection (no close frame).
    void drop_sessions();

    // Websocket sessions opened so far (each sent its INFO).
    int sessions() const;
    // Publications taken, in arrival order.
    std::vector<Publication> publications() const;
    // The payload size of every PUB read, taken or refused, in arrival order.
    std::vector<std::size_t> pub_sizes() const;
    // Publications refused for their size (each ended its session).
    int refused() const;
    // Every operation read, in arrival order (the PUB a session was dropped at included).
    std::vector<Operation> operations() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// A front for a real server's websocket listener, as a proxy may stand before one: it relays
// both ways unchanged, except that the INFO opening each session announces the payload limit
// the front was given in place of the server's own.
//
// The server refuses a publication over its own limit as soon as it has read its PUB line,
// and closes the connection with the rest of the message unread. Whether the client's write
// of that message completes first is up to the front (`Oversized`): a client that counts a
// publication as sent once written meets each case for certain, not by chance.
//
//   rmm_testing::NatsWsFront front("67108864", rmm_testing::NatsWsFront::Oversized::HoldClient);
//   front.set_upstream(server.ws_port());
//   ... connect to front.url() ...
class NatsWsFront {
  public:
    // What the front does with a publication whose payload is over the server's own limit
    // (the figure of the server's INFO, before the front rewrote it).
    enum class Oversized {
        // Relayed as it comes, as everything else: whether the client's write of it completes
        // before the refusal depends on how much the sockets on the way buffer.
        Relay,
        // The read that completed its PUB line is passed on, then nothing more is read from
        // the client until the server has answered and closed, and the session ends. The
        // front's receive buffer from the client is small (kHeldReceiveBuffer) and kept so,
        // so a client's write whose rest is larger than the client's own send buffer cannot
        // complete.
        HoldClient,
        // Nothing from its PUB line on is passed on until the front has read its payload to
        // the end and the websocket frame the payload ends in: the client's write of it has
        // completed before the server can refuse it.
        TakeWhole,
    };
    // The receive buffer (SO_RCVBUF) of a session's connection from the client under
    // HoldClient.
    static constexpr int kHeldReceiveBuffer = 16 * 1024;

    // A PUB over the server's limit that the front read from a client.
    struct OversizedPub {
        int session = 0;                // 1-based, as `sessions` counts them
        std::size_t payload = 0;        // the size its PUB line gave
        std::int64_t server_limit = 0;  // the server's own limit
        // HoldClient: bytes of the websocket frame carrying its PUB line that the front had not
        // read when it stopped reading from the client; otherwise 0.
        std::uint64_t unread = 0;
    };

    // `announced_max_payload`: the JSON number the INFO announces. Binds 127.0.0.1:0.
    explicit NatsWsFront(std::string announced_max_payload, Oversized oversized = Oversized::Relay);
    ~NatsWsFront();
    NatsWsFront(const NatsWsFront&) = delete;
    NatsWsFront& operator=(const NatsWsFront&) = delete;

    // The server's websocket port on 127.0.0.1; connections before it is set are closed.
    void set_upstream(std::uint16_t port);
    // "ws://127.0.0.1:{port}/".
    std::string url() const;
    // Sessions relayed so far (each with its INFO rewritten).
    int sessions() const;
    // The PUBs over the server's limit read so far, in arrival order.
    std::vector<OversizedPub> oversized() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rmm_testing
