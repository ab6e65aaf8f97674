// The reader task of a connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <rmm_base/rt.hpp>

#include "rmm_commandws/correlation.hpp"
#include "rmm_commandws/dispatcher.hpp"
#include "rmm_commandws/error.hpp"
#include "rmm_commandws/writer.hpp"

namespace rmm_commandws::transport {
class WsConnection;
}
namespace rmm_base::log {
class RecordBudget;
}

namespace rmm_commandws::reader {

// The most bytes of a peer's text a log field carries.
inline constexpr std::size_t kLogTextBytes = 256;

// A text that came from a peer (a frame's type or correlation id, a decoding error that
// quotes the frame), as a log field: whole up to kLogTextBytes; longer, cut at a character
// boundary within that bound and followed by "...[cut from N bytes]".
std::string log_text(std::string_view text);

// One text frame: decode, count, fulfil a correlated response or dispatch. The records one
// frame gives (json_decode, frame_recv, orphan_response, dispatch_err) are written as far as
// `peer_records` lets them through.
boost::asio::awaitable<void> handle_text(std::string_view text,
                                         const std::shared_ptr<CommandDispatcher>& dispatcher,
                                         const CorrelationMap& correlation,
                                         const OutboundSender& sender,
                                         rmm_base::log::RecordBudget& peer_records);

// The reader of one connection. `peer_records` bounds the records that the peer's frames give
// (those of handle_text, and binary_frame); the client keeps one for all its connections.
rmm_base::rt::TaskHandle<tl::expected<void, WsError>> spawn_reader(
    const rmm_base::rt::Executor& ex, std::shared_ptr<transport::WsConnection> conn,
    std::shared_ptr<CommandDispatcher> dispatcher, CorrelationMap correlation,
    OutboundSender sender, rmm_base::rt::CancellationToken token,
    std::shared_ptr<rmm_base::log::RecordBudget> peer_records);

}  // namespace rmm_commandws::reader
