// The transport's error type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace rmm_nats_transport {

class NatsTransportError {
  public:
    enum class Kind : std::uint8_t {
        Connect = 0,
        Publish = 1,
        Subscribe = 2,
        Request = 3,
        JwtFetch = 4,
        JwtParse = 5,
        Serialization = 6,
        Config = 7,
        Cancelled = 8,
        NotConnected = 9,
    };

    NatsTransportError(Kind kind, std::string detail = {})
        : kind_(kind), detail_(std::move(detail)) {}

    static NatsTransportError connect(std::string cause) {
        return {Kind::Connect, std::move(cause)};
    }
    static NatsTransportError publish(std::string cause) {
        return {Kind::Publish, std::move(cause)};
    }
    static NatsTransportError subscribe(std::string cause) {
        return {Kind::Subscribe, std::move(cause)};
    }
    static NatsTransportError request(std::string cause) {
        return {Kind::Request, std::move(cause)};
    }
    static NatsTransportError jwt_fetch(std::string text) {
        return {Kind::JwtFetch, std::move(text)};
    }
    static NatsTransportError jwt_parse(std::string text) {
        return {Kind::JwtParse, std::move(text)};
    }
    static NatsTransportError serialization(std::string cause) {
        return {Kind::Serialization, std::move(cause)};
    }
    static NatsTransportError config(std::string text) { return {Kind::Config, std::move(text)}; }
    static NatsTransportError cancelled() { return {Kind::Cancelled}; }
    static NatsTransportError not_connected() { return {Kind::NotConnected}; }

    Kind kind() const noexcept { return kind_; }
    // The carried cause or text (empty for Cancelled and NotConnected).
    const std::string& detail() const noexcept { return detail_; }
    // The whole display text, e.g. "nats connect failed: connection refused".
    std::string to_string() const;

  private:
    Kind kind_;
    std::string detail_;
};

}  // namespace rmm_nats_transport
