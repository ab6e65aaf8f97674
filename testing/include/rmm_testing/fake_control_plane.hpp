// A scripted stand-in for the control plane's HTTP side, for tests.
//
// Listens on 127.0.0.1 (ephemeral port) with its own io_context thread. Requests are matched
// against a route table keyed by method and path prefix (the longest matching prefix wins,
// and among equal prefixes the latest registration); every request is recorded, matched or
// not. Unmatched requests get 404.
//
//   rmm_testing::FakeControlPlane cp;
//   cp.respond_sequence("GET", "/api/v2/remote/enrollments/register/e1/status",
//                       {FakeResponse::json(200, R"({"status":"PENDING_REVIEW"})"),
//                        FakeResponse::json(200, R"({"status":"APPROVED", ...})")});
//   ... cp.base_url() + "/api/v2" ...
//   EXPECT_EQ(cp.count("GET", "/api/v2/remote/enrollments/"), 2u);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rmm_testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Wait this long before answering (for client time-out tests).
    std::chrono::milliseconds delay{0};
    // Close the connection without answering (for transport-failure tests).
    bool drop_connection = false;
    // Send the head at once and the body only after this long (slow-body tests).
    std::chrono::milliseconds body_delay{0};
    // Answer with a chunked body that never ends (for body-cap tests): chunks of `body`
    // (64 KiB of spaces when empty) until the client goes away or the server stops.
    bool endless_body = false;

    static FakeResponse json(unsigned status, std::string body);
    static FakeResponse text(unsigned status, std::string body);
    static FakeResponse drop();
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

// The TLS mode's server certificate (e.g. TestPki's leaf_chain and leaf_key).
struct FakeTls {
    std::filesystem::path cert_chain;
    std::filesystem::path private_key;
};

class FakeControlPlane {
  public:
    // Binds 127.0.0.1:0 and starts serving at once.
    FakeControlPlane();
    // The same, over TLS: `port()` and `base_url()` ("https://127.0.0.1:{port}") are those
    // of the TLS listener, which hands each connection's plain bytes to the HTTP server.
    explicit FakeControlPlane(const FakeTls& tls);
    ~FakeControlPlane();
    FakeControlPlane(const FakeControlPlane&) = delete;
    FakeControlPlane& operator=(const FakeControlPlane&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}".
    std::string base_url() const;

    // Adds a route; `method` "*" matches any method. Handlers run on the server thread, one
    // request at a time.
    void route(std::string method, std::string path_prefix, FakeHandler handler);
    // A route answering with the given responses in turn; the last one repeats.
    void respond_sequence(std::string method, std::string path_prefix,
                          std::vector<FakeResponse> responses);
    // A route always answering with `response`.
    void respond(std::string method, std::string path_prefix, FakeResponse response);

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // The number of requests whose method matches (or "*") and whose path starts with the prefix.
    std::size_t count(std::string_view method, std::string_view path_prefix) const;
    void clear_requests();

    // Stops accepting, closes open connections and joins the server thread. Idempotent.
    void stop();

    struct Impl;
    struct TlsFront;

  private:
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<TlsFront> tls_;  // TLS mode only; declared after impl_, destroyed first
    std::uint16_t tls_port_ = 0;
};

}  // namespace rmm_testing
