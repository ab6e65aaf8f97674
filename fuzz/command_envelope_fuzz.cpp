// Decodes arbitrary bytes as a command envelope; on success re-encodes it canonically, decodes
// that again and checks that the second decode reproduces the same envelope (less the two
// signature fields) and the same canonical bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using rmm_protocol::CommandEnvelope;
    namespace sig = rmm_protocol::command_signature;

    const auto first = CommandEnvelope::decode({data, size});
    if (!first) {
        if (first.error().to_string().empty()) std::abort();
        return 0;
    }
    const auto canonical = sig::canonical_command_bytes(*first);
    const auto second = CommandEnvelope::decode(canonical);
    if (!second) std::abort();
    CommandEnvelope expected = *first;
    expected.signature.clear();
    expected.signing_key_id.clear();
    if (!(*second == expected)) std::abort();
    if (sig::canonical_command_bytes(*second) != canonical) std::abort();
    // The signature check must never crash, whatever the envelope carries.
    (void)sig::verify(
        canonical,
        {reinterpret_cast<const std::uint8_t*>(first->signature.data()), first->signature.size()},
        {data, size < 32 ? size : 32});
    return 0;
}
