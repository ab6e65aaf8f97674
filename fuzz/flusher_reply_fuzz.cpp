// The control plane's reply to one telemetry batch, as the flusher reads it: the first byte
// sets the batch (rows 1..n), the rest is the reply's JSON. A malformed reply changes no row,
// an accepting one counts no rejection, and the whole batch is named only where the reply
// leaves its array out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.hpp"
#include "rmm_base/json.hpp"
#include "rmm_telemetry_cache/flusher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using rmm_telemetry_cache::flusher::BatchVerdict;
    const auto in = fuzz_input::select(data, size, 64);
    std::vector<std::uint64_t> batch;
    for (std::uint64_t id = 1; id <= in.choice; ++id) batch.push_back(id);
    auto reply = rmm_base::json::parse_bounded(in.rest);
    if (!reply) return 0;
    const BatchVerdict v = rmm_telemetry_cache::flusher::decide_batch_reply(batch, *reply);
    switch (v.kind) {
        case BatchVerdict::Kind::Malformed:
            if (!v.acked.empty() || !v.rejected.empty()) std::abort();
            // What the flusher logs of such a reply.
            (void)reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            break;
        case BatchVerdict::Kind::Ok:
            if (!v.rejected.empty()) std::abort();
            if (!reply->contains("acked_ids") && v.acked != batch) std::abort();
            break;
        case BatchVerdict::Kind::Rejected:
            if (!reply->contains("reject_ids") && v.rejected != batch) std::abort();
            break;
    }
    return 0;
}
