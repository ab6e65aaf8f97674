// The small decoders of what the network sends: NATS INFO, the relay-URL push and its check,
// the NATS credentials file and NKEY seed, the NATS-credentials reply, the STUN reply and the
// command-websocket token refresh reply. The first byte picks the decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_input.hpp"
#include "rmm_commandws/jwt.hpp"
#include "rmm_credentials/refresher.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_nats_transport/nkeys.hpp"
#include "rmm_nats_transport/protocol.hpp"
#include "rmm_nats_transport/relay_url.hpp"
#include "rmm_netdiscover/discover.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz_input::select(data, size, 8);
    switch (in.choice) {
        case 0:
            (void)rmm_nats_transport::protocol::parse_info(in.rest);
            break;
        case 1:
            (void)rmm_nats_transport::relay_url::parse_relay_url_update(in.rest);
            break;
        case 2: {
            // A URL the check accepts is accepted again as it was returned.
            auto ok = rmm_nats_transport::relay_url::validate_relay_url(in.rest);
            if (ok && !rmm_nats_transport::relay_url::validate_relay_url(*ok)) std::abort();
            break;
        }
        case 3:
            (void)rmm_nats_transport::parse_creds_file(in.rest);
            break;
        case 4:
            (void)rmm_nats_transport::nkeys::KeyPair::from_user_seed(in.rest);
            break;
        case 5:
            (void)rmm_credentials::nats_jwt::TokenResponse::decode(in.rest);
            break;
        case 6: {
            rmm_netdiscover::TransactionId id{};
            if (in.rest.size() >= 20)
                for (std::size_t i = 0; i < id.size(); ++i)
                    id[i] = static_cast<std::uint8_t>(in.rest[8 + i]);
            (void)rmm_netdiscover::parse_mapped_address(
                std::span(reinterpret_cast<const std::uint8_t*>(in.rest.data()), in.rest.size()),
                id);
            break;
        }
        case 7:
            (void)rmm_commandws::jwt::detail::decode_refresh(in.rest);
            break;
    }
    return 0;
}
