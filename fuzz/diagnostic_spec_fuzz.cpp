// The collect-diagnostic command's arguments: the bundle request JSON with the upload URL,
// bundle id and the relay URL whose domain the upload must stay in, read into the bundle's
// settings as the handler reads them, then the upload URL's checks that come before any
// connection. The texts are separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "rmm_diagnostic/dispatch.hpp"
#include "rmm_diagnostic/upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dd = rmm_diagnostic;
    const auto parts = fuzz_input::split<4>(fuzz_input::text(data, size));
    rmm_protocol::CollectDiagnosticCommand cmd;
    cmd.bundle_spec_json = std::string(parts[0]);
    cmd.upload_url = std::string(parts[1]);
    cmd.bundle_id = std::string(parts[2]);
    std::optional<std::string> relay;
    if (!parts[3].empty()) relay = std::string(parts[3]);
    const auto spec = dd::dispatch::build_spec(cmd, relay);
    if (relay) (void)dd::dispatch::enrolled_domain_from(*relay);
    if (spec.upload_url)
        (void)dd::upload::precheck_upload_url(*spec.upload_url, spec.enrolled_domain);
    return 0;
}
