// The input limiter on a manual clock.
#include <rmm_pty/input_limiter.hpp>

#include <gtest/gtest.h>

namespace {

using rmm_pty::input_limiter::TokenBucket;
using namespace std::chrono_literals;

TEST(TokenBucket, BurstThenSustainedRate) {
    rmm_agent_api::ManualClock clock;
    TokenBucket b(TokenBucket::kDefaultRate, TokenBucket::kDefaultCapacity, &clock);
    EXPECT_TRUE(b.try_consume(32768));
    EXPECT_FALSE(b.try_consume(1));
    EXPECT_TRUE(b.try_consume(0));
    clock.advance(1s);
    EXPECT_FALSE(b.try_consume(10241));  // refused: nothing taken
    EXPECT_TRUE(b.try_consume(10240));
    EXPECT_FALSE(b.try_consume(1));
    clock.advance(100s);  // refills up to the capacity only
    EXPECT_FALSE(b.try_consume(32769));
    EXPECT_TRUE(b.try_consume(32768));
    clock.advance(-5s);  // a clock that goes back adds nothing
    EXPECT_FALSE(b.try_consume(1));
}

TEST(TokenBucket, DefaultsStartFull) {
    TokenBucket b;
    EXPECT_DOUBLE_EQ(b.rate(), 10240.0);
    EXPECT_DOUBLE_EQ(b.capacity(), 32768.0);
    EXPECT_DOUBLE_EQ(b.tokens(), 32768.0);
    EXPECT_FALSE(b.try_consume(32769));
    EXPECT_DOUBLE_EQ(b.tokens(), 32768.0);
}

}  // namespace
