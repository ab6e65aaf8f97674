// The command websocket's token-provider choice: which provider each combination of bearer
// token and refresh URL gives, what it logs, and the error that ends the start-up.
#include "rmm_commandws/token_choice.hpp"

#include <gtest/gtest.h>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_commandws/token_providers.hpp"

namespace {

namespace jwt = rmm_commandws::jwt;
namespace log = rmm_base::log;

constexpr std::string_view kDaemonTarget = "veltrane_agent_server::cli::daemon";

enum class Kind { Null, Static, Http, Fatal };

TEST(TokenChoice, ProviderPerTokenAndRefreshUrl) {
    auto runtime = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(runtime);
    const std::string plain_url = "http://agent:secret@cp.example:8080/refresh";
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::string> refresh_url;
        Kind kind;
        const char* event;  // the one line of the choice; nullptr: none
    };
    const std::vector<Case> cases = {
        {"no token", "", std::nullopt, Kind::Null, "daemon.no_bootstrap_token"},
        // Without a token the refresh URL is never looked at, a plain http one included.
        {"no token with refresh url", "", plain_url, Kind::Null, "daemon.no_bootstrap_token"},
        {"token without refresh url", "boot-tok", std::nullopt, Kind::Static, "daemon.jwt_static"},
        {"token with refresh url", "boot-tok", "https://cp.example/refresh", Kind::Http, nullptr},
        // An empty refresh URL counts as set.
        {"token with empty refresh url", "boot-tok", "", Kind::Http, nullptr},
        // Plain http elsewhere than this machine: used, with one warning naming the host.
        {"token with plain http refresh url", "boot-tok", plain_url, Kind::Http,
         "commandws.jwt.plain_http"},
        {"token with loopback plain http refresh url", "boot-tok", "http://127.0.0.1:1/refresh",
         Kind::Http, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture cap;
        auto chosen = jwt::choose_token_provider(c.token, c.refresh_url);

        std::vector<std::string> events;
        for (const auto& r : cap.records()) {
            if (!r.event().empty()) events.push_back(r.event());
            EXPECT_EQ(r.message.find("boot-tok"), std::string::npos);
            for (const auto& [name, value] : r.fields) {
                EXPECT_EQ(value.find("boot-tok"), std::string::npos) << name;
                EXPECT_EQ(value.find("secret"), std::string::npos) << name;
            }
        }
        EXPECT_EQ(events, c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});

        if (c.kind == Kind::Fatal) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().context, "construct HttpJwtProvider");
            auto direct = jwt::HttpJwtProvider::create(*c.refresh_url, c.token);
            ASSERT_FALSE(direct);
            EXPECT_EQ(chosen.error().cause, direct.error().to_string());
            EXPECT_EQ(chosen.error().cause,
                      "jwt refresh failed: refusing plain http:// refresh URL towards a "
                      "non-loopback host");
            continue;
        }
        ASSERT_TRUE(chosen);
        ASSERT_TRUE(*chosen);
        jwt::JwtProvider* p = chosen->get();
        switch (c.kind) {
            case Kind::Null: {
                ASSERT_NE(dynamic_cast<jwt::NullJwtProvider*>(p), nullptr);
                auto warn = cap.with_event("daemon.no_bootstrap_token");
                ASSERT_EQ(warn.size(), 1u);
                EXPECT_EQ(warn[0].level, log::Level::Warn);
                EXPECT_EQ(warn[0].target, kDaemonTarget);
                EXPECT_EQ(warn[0].message,
                          "VELTRANE_BOOTSTRAP_TOKEN not set and no credential in store \u2014 "
                          "agent cannot authenticate. "
                          "Run `veltrane-agent-server enroll` first.");
                break;
            }
            case Kind::Static: {
                ASSERT_NE(dynamic_cast<jwt::StaticJwtProvider*>(p), nullptr);
                EXPECT_EQ((*runtime)->block_on(p->get_token()).value_or("?"), c.token);
                auto info = cap.with_event("daemon.jwt_static");
                ASSERT_EQ(info.size(), 1u);
                EXPECT_EQ(info[0].level, log::Level::Info);
                EXPECT_EQ(info[0].target, kDaemonTarget);
                EXPECT_EQ(info[0].message,
                          "using bootstrap_token as JWT (30-day validity; set VELTRANE_REFRESH_URL "
                          "to enable refresh)");
                break;
            }
            case Kind::Http: {
                EXPECT_NE(dynamic_cast<jwt::HttpJwtProvider*>(p), nullptr);
                auto warn = cap.with_event("commandws.jwt.plain_http");
                if (warn.empty()) break;
                EXPECT_EQ(warn[0].level, log::Level::Warn);
                EXPECT_EQ(warn[0].field("host"), "cp.example");
                EXPECT_EQ(warn[0].message, "bearer token travels unencrypted over plain http://");
                break;
            }
            case Kind::Fatal:
                break;
        }
    }
}

}  // namespace
