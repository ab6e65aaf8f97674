// The files the daemon reads at start-up and the enrollment replies: config.yaml, policy.yaml,
// identity.json, the alert policy, the credential blob of credentials.enc, and the register and
// status replies of enrollment. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "rmm_alerts/bootstrap.hpp"
#include "rmm_credentials/file_store.hpp"
#include "veltrane_agent_server/cli/enroll_flow.hpp"
#include "veltrane_agent_server/config.hpp"
#include "veltrane_agent_server/daemon/inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace vas = veltrane_agent_server;
    const auto in = fuzz_input::select(data, size, 7);
    switch (in.choice) {
        case 0:
            (void)vas::config::AgentConfig::from_yaml(in.rest);
            break;
        case 1:
            (void)vas::cli::daemon::policy_fault(in.rest);
            break;
        case 2:
            (void)vas::cli::daemon::parse_identity(in.rest);
            break;
        case 3:
            // Inline JSON (a value not starting with '/'), as the environment gives it.
            if (!in.rest.empty() && in.rest.front() != '/')
                (void)rmm_alerts::bootstrap::read_alerts_policy(std::string(in.rest));
            break;
        case 4:
            (void)rmm_credentials::file_store::parse_blob_json(in.rest);
            break;
        case 5:
            (void)vas::cli::enroll::parse_status_response(in.rest);
            break;
        case 6: {
            const std::uint16_t status = in.rest.empty() ? 200 : (in.rest.front() & 1 ? 409 : 201);
            (void)vas::cli::enroll::interpret_register_response(status, in.rest);
            break;
        }
    }
    return 0;
}
