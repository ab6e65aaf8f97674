// The error of the command websocket component.
#pragma once

#include <string>
#include <string_view>

namespace rmm_commandws::error {

class WsError {
  public:
    enum class Kind {
        Transport,           // "websocket transport: {}"
        Tls,                 // "tls handshake: {}"
        InvalidUrl,          // "invalid url: {}"
        JwtRefresh,          // "jwt refresh failed: {}"
        JsonEncode,          // "json encode: {}"
        JsonDecode,          // "json decode: {}"
        CorrelationTimeout,  // "correlation timeout: {}" (request id)
        RequestCancelled,    // "request cancelled (disconnect): {}" (request id)
        ChannelClosed,       // "channel closed"
        ShuttingDown,        // "shutting down"
    };

    WsError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    static WsError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
    static WsError tls(std::string t) { return {Kind::Tls, std::move(t)}; }
    static WsError invalid_url(std::string t) { return {Kind::InvalidUrl, std::move(t)}; }
    static WsError jwt_refresh(std::string t) { return {Kind::JwtRefresh, std::move(t)}; }
    static WsError json_encode(std::string t) { return {Kind::JsonEncode, std::move(t)}; }
    static WsError json_decode(std::string t) { return {Kind::JsonDecode, std::move(t)}; }
    static WsError correlation_timeout(std::string id) {
        return {Kind::CorrelationTimeout, std::move(id)};
    }
    static WsError request_cancelled(std::string id) {
        return {Kind::RequestCancelled, std::move(id)};
    }
    static WsError channel_closed() { return {Kind::ChannelClosed}; }
    static WsError shutting_down() { return {Kind::ShuttingDown}; }

    Kind kind() const noexcept { return kind_; }
    // The carried text (empty for ChannelClosed and ShuttingDown).
    const std::string& text() const noexcept { return text_; }
    // The display text.
    std::string to_string() const;

    bool operator==(const WsError&) const = default;

  private:
    Kind kind_;
    std::string text_;
};

// The kind's name ("Transport", "Tls", ...).
std::string_view kind_name(WsError::Kind kind) noexcept;

}  // namespace rmm_commandws::error

namespace rmm_commandws {
using error::WsError;
}
