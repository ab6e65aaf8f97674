// A command-websocket text frame as the reader handles it: the envelope is read once (nesting
// bounded while parsing), turned into a server message, and written back; a frame that reads
// must write and read again to the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "rmm_commandws/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rmm_commandws::types;
    auto env = read_envelope(fuzz_input::text(data, size));
    if (!env) {
        if (env.error().empty()) std::abort();
        return 0;
    }
    const std::string again = write_envelope(*env);
    auto second = read_envelope(again);
    if (!second || second->type != env->type || second->correlation_id != env->correlation_id ||
        second->payload != env->payload)
        std::abort();
    (void)ServerMessage::from_envelope(std::move(*env));
    return 0;
}
