#include "rmm_commandws/error.hpp"

namespace rmm_commandws::error {

std::string_view kind_name(WsError::Kind kind) noexcept {
    switch (kind) {
        case WsError::Kind::Transport:
            return "Transport";
        case WsError::Kind::Tls:
            return "Tls";
        case WsError::Kind::InvalidUrl:
            return "InvalidUrl";
        case WsError::Kind::JwtRefresh:
            return "JwtRefresh";
        case WsError::Kind::JsonEncode:
            return "JsonEncode";
        case WsError::Kind::JsonDecode:
            return "JsonDecode";
        case WsError::Kind::CorrelationTimeout:
            return "CorrelationTimeout";
        case WsError::Kind::RequestCancelled:
            return "RequestCancelled";
        case WsError::Kind::ChannelClosed:
            return "ChannelClosed";
        case WsError::Kind::ShuttingDown:
            return "ShuttingDown";
    }
    return "Transport";
}

std::string WsError::to_string() const {
    switch (kind_) {
        case Kind::Transport:
            return "websocket transport: " + text_;
        case Kind::Tls:
            return "tls handshake: " + text_;
        case Kind::InvalidUrl:
            return "invalid url: " + text_;
        case Kind::JwtRefresh:
            return "jwt refresh failed: " + text_;
        case Kind::JsonEncode:
            return "json encode: " + text_;
        case Kind::JsonDecode:
            return "json decode: " + text_;
        case Kind::CorrelationTimeout:
            return "correlation timeout: " + text_;
        case Kind::RequestCancelled:
            return "request cancelled (disconnect): " + text_;
        case Kind::ChannelClosed:
            return "channel closed";
        case Kind::ShuttingDown:
            return "shutting down";
    }
    return text_;
}

}  // namespace rmm_commandws::error
