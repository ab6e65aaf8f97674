#include "rmm_nats_transport/error.hpp"

namespace rmm_nats_transport {

std::string NatsTransportError::to_string() const {
    switch (kind_) {
        case Kind::Connect:
            return "nats connect failed: " + detail_;
        case Kind::Publish:
            return "nats publish failed: " + detail_;
        case Kind::Subscribe:
            return "nats subscribe failed: " + detail_;
        case Kind::Request:
            return "nats request failed: " + detail_;
        case Kind::JwtFetch:
            return "jwt fetch failed: " + detail_;
        case Kind::JwtParse:
            return "jwt parse failed: " + detail_;
        case Kind::Serialization:
            return "serialization failed: " + detail_;
        case Kind::Config:
            return "config error: " + detail_;
        case Kind::Cancelled:
            return "transport cancelled";
        case Kind::NotConnected:
            return "nats: not connected";
    }
    return "nats: unknown error";
}

}  // namespace rmm_nats_transport
