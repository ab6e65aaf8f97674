// Helpers shared by this component's integration tests: a libnats peer (an independent
// NATS client over TCP), a monitoring-endpoint reader and a runtime wrapper.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "rmm_base/log.hpp"
#include "rmm_base/rt.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_testing/nats_server.hpp"

namespace nats_test {

// A received message as the peer sees it.
struct PeerMessage {
    std::string subject;
    std::string reply;
    std::string data;
};

class Peer {
  public:
    explicit Peer(const std::string& url,
                  const std::optional<std::filesystem::path>& creds = std::nullopt) {
        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, url.c_str());
        natsOptions_SetMaxReconnect(opts, -1);
        natsOptions_SetReconnectWait(opts, 50);
        if (creds) natsOptions_SetUserCredentialsFromFiles(opts, creds->c_str(), nullptr);
        natsStatus s = natsConnection_Connect(&nc_, opts);
        natsOptions_Destroy(opts);
        if (s != NATS_OK)
            throw std::runtime_error(std::string("peer connect: ") + natsStatus_GetText(s));
    }
    ~Peer() {
        for (auto* sub : subs_) natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void publish(const std::string& subject, const std::string& data,
                 const std::string& reply = "") {
        natsStatus s = reply.empty() ? natsConnection_Publish(nc_, subject.c_str(), data.data(),
                                                              static_cast<int>(data.size()))
                                     : natsConnection_PublishRequest(nc_, subject.c_str(),
                                                                     reply.c_str(), data.data(),
                                                                     static_cast<int>(data.size()));
        if (s != NATS_OK)
            throw std::runtime_error(std::string("peer publish: ") + natsStatus_GetText(s));
        natsConnection_FlushTimeout(nc_, 5000);
    }
    void publish_with_header(const std::string& subject, const std::string& data) {
        natsMsg* msg = nullptr;
        natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
        natsMsgHeader_Set(msg, "X-Trace", "abc");
        natsStatus s = natsConnection_PublishMsg(nc_, msg);
        natsMsg_Destroy(msg);
        if (s != NATS_OK)
            throw std::runtime_error(std::string("peer publish: ") + natsStatus_GetText(s));
        natsConnection_FlushTimeout(nc_, 5000);
    }
    // Subscribes synchronously; returns an index for next().
    std::size_t subscribe(const std::string& subject) {
        natsSubscription* sub = nullptr;
        if (natsConnection_SubscribeSync(&sub, nc_, subject.c_str()) != NATS_OK)
            throw std::runtime_error("peer subscribe");
        natsSubscription_SetPendingLimits(sub, -1, -1);
        natsConnection_FlushTimeout(nc_, 5000);
        subs_.push_back(sub);
        return subs_.size() - 1;
    }
    std::optional<PeerMessage> next(std::size_t index, int timeout_ms = 10000) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, subs_.at(index), timeout_ms) != NATS_OK)
            return std::nullopt;
        PeerMessage m{natsMsg_GetSubject(msg), natsMsg_GetReply(msg) ? natsMsg_GetReply(msg) : "",
                      std::string(natsMsg_GetData(msg),
                                  static_cast<std::size_t>(natsMsg_GetDataLength(msg)))};
        natsMsg_Destroy(msg);
        return m;
    }
    natsConnection* native() { return nc_; }

  private:
    natsConnection* nc_ = nullptr;
    std::vector<natsSubscription*> subs_;
};

// GET http://127.0.0.1:<port><path> and return the body (monitoring endpoint).
inline std::string http_get(std::uint16_t port, const std::string& path) {
    return rmm_testing::http_get_local(port, path);
}

// The server's connections (with subscriptions and authorised users).
inline nlohmann::json connz(std::uint16_t monitor_port) {
    return nlohmann::json::parse(http_get(monitor_port, "/connz?subs=1&auth=1"));
}

// Polls `pred` every 20 ms for up to `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

inline std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nats-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    auto tmp = p;
    tmp += ".new";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, p);
}

inline std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
inline std::string text(const std::vector<std::uint8_t>& b) {
    return {b.begin(), b.end()};
}

// A runtime with two workers and a small blocking pool.
inline std::unique_ptr<rmm_base::rt::Runtime> make_runtime() {
    auto r = rmm_base::rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
}

// The subscription's next message within `d`, or nothing.
inline boost::asio::awaitable<std::optional<rmm_nats_transport::Message>> next_within(
    rmm_nats_transport::Subscription& sub,
    rmm_base::rt::Clock::duration d = std::chrono::seconds(10)) {
    auto r = co_await rmm_base::rt::timeout(sub.next(), d);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

}  // namespace nats_test
