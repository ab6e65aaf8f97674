// The API client's token provider over the token source the daemon hands in.
#include <rmm_scripts/service.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <rmm_base/rt.hpp>

namespace {

namespace rt = rmm_base::rt;
namespace svc = rmm_scripts::service;
using rmm_common::error::RmmError;
using TokenResult = tl::expected<std::string, RmmError>;

TEST(TokenProviderOver, PassesTheSourcesAnswerOrFailsWithoutOne) {
    auto runtime = rt::Runtime::create();
    ASSERT_TRUE(runtime);
    auto source_of = [](TokenResult answer) -> svc::TokenSource {
        return [answer]() -> boost::asio::awaitable<TokenResult> { co_return answer; };
    };
    struct Case {
        svc::TokenSource source;
        std::optional<std::string> token;
        std::string error;
    };
    const std::vector<Case> cases = {
        {nullptr, std::nullopt, "script error: jwt: no token provider"},
        {source_of(std::string("tok")), "tok", ""},
        {source_of(tl::unexpected(RmmError::script_error("jwt: refused"))), std::nullopt,
         "script error: jwt: refused"},
    };
    for (const auto& c : cases) {
        auto provider = svc::token_provider_over(c.source);
        ASSERT_TRUE(provider);
        auto got = (*runtime)->block_on(provider->get_token());
        if (c.token) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, *c.token);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
}

}  // namespace
