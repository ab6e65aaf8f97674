#include "rmm_commandws/token_choice.hpp"

#include <rmm_base/log.hpp>

#include "rmm_commandws/token_providers.hpp"

namespace rmm_commandws::jwt {
namespace {

namespace log = rmm_base::log;

// The daemon's start-up lines keep the daemon's target.
constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";

}  // namespace

tl::expected<std::shared_ptr<JwtProvider>, TokenChoiceError> choose_token_provider(
    const std::string& bearer_token, const std::optional<std::string>& refresh_url) {
    if (bearer_token.empty()) {
        log::warn(kTarget,
                  "VELTRANE_BOOTSTRAP_TOKEN not set and no credential in store \u2014 agent cannot "
                  "authenticate. "
                  "Run `veltrane-agent-server enroll` first.",
                  {{"event", "daemon.no_bootstrap_token"}});
        return std::make_shared<NullJwtProvider>();
    }
    if (refresh_url) {
        auto built = HttpJwtProvider::create(*refresh_url, bearer_token);
        if (!built)
            return tl::unexpected(
                TokenChoiceError{"construct HttpJwtProvider", built.error().to_string()});
        return std::shared_ptr<JwtProvider>(std::move(*built));
    }
    log::info(kTarget,
              "using bootstrap_token as JWT (30-day validity; set VELTRANE_REFRESH_URL to enable "
              "refresh)",
              {{"event", "daemon.jwt_static"}});
    return std::make_shared<StaticJwtProvider>(bearer_token);
}

}  // namespace rmm_commandws::jwt
