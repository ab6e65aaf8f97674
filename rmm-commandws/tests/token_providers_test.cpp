// The fixed token providers and the two token adapters over them.
#include "rmm_commandws/token_providers.hpp"

#include <gtest/gtest.h>

#include <rmm_base/rt.hpp>

namespace {

namespace rt = rmm_base::rt;
namespace jwt = rmm_commandws::jwt;

TEST(TokenProviders, NullStaticAndAdapters) {
    auto runtime = rt::Runtime::create();
    ASSERT_TRUE(runtime);
    struct Out {
        jwt::TokenResult null_get, null_refresh, static_get, static_refresh, empty_static;
        jwt::AdapterResult script_null, synthetic_null, script_static;
    };
    Out out = (*runtime)->block_on([]() -> boost::asio::awaitable<Out> {
        auto null_p = std::make_shared<jwt::NullJwtProvider>();
        auto static_p = std::make_shared<jwt::StaticJwtProvider>("tok");
        auto empty_p = std::make_shared<jwt::StaticJwtProvider>("");
        Out o;
        o.null_get = co_await null_p->get_token();
        o.null_refresh = co_await null_p->force_refresh();
        o.static_get = co_await static_p->get_token();
        o.static_refresh = co_await static_p->force_refresh();
        o.empty_static = co_await empty_p->get_token();
        jwt::JwtTokenProviderAdapter script_adapter(null_p);
        jwt::SyntheticTokenAdapter synthetic_adapter(null_p);
        jwt::JwtTokenProviderAdapter script_static(static_p);
        o.script_null = co_await script_adapter.get_token();
        o.synthetic_null = co_await synthetic_adapter.get_token();
        o.script_static = co_await script_static.get_token();
        co_return o;
    }());
    const std::string null_text =
        "jwt refresh failed: no bootstrap token \u2014 run `veltrane-agent-server enroll` first";
    ASSERT_FALSE(out.null_get);
    EXPECT_EQ(out.null_get.error().to_string(), null_text);
    ASSERT_FALSE(out.null_refresh);
    EXPECT_EQ(out.null_refresh.error().to_string(), null_text);
    EXPECT_EQ(out.static_get.value_or("?"), "tok");
    EXPECT_EQ(out.static_refresh.value_or("?"), "tok");
    EXPECT_EQ(out.empty_static.value_or("?"), "");
    ASSERT_FALSE(out.script_null);
    EXPECT_EQ(out.script_null.error().to_string(), "script error: jwt: " + null_text);
    ASSERT_FALSE(out.synthetic_null);
    EXPECT_EQ(out.synthetic_null.error().to_string(), "script error: jwt: " + null_text);
    EXPECT_EQ(out.script_static.value_or("?"), "tok");
}

}  // namespace
