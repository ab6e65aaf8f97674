// Feeds arbitrary bytes to the NATS protocol parser: it must never crash, hang or read out
// of bounds, whatever the server sends.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <rmm_nats_transport/protocol.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rmm_nats_transport::protocol::Parser parser;
    std::vector<rmm_nats_transport::protocol::ServerOp> ops;
    // Split the input in two feeds so operations spanning frames are exercised too.
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = size / 2;
    (void)parser.feed(all.substr(0, cut), ops);
    (void)parser.feed(all.substr(cut), ops);
    return 0;
}
