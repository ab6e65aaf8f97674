#include <rmm_base/time.hpp>

#include <gtest/gtest.h>

namespace t = rmm_base::time;

namespace {

TEST(Rfc3339, FormatDigitsAndSuffix) {
    const auto tp = t::from_unix_nanos(1767323045123456789LL);  // 2026-01-02T03:04:05.123456789Z
    EXPECT_EQ(t::format_rfc3339(tp, 0), "2026-01-02T03:04:05Z");
    EXPECT_EQ(t::format_rfc3339(tp, 3), "2026-01-02T03:04:05.123Z");
    EXPECT_EQ(t::format_rfc3339(tp, 6), "2026-01-02T03:04:05.123456Z");
    EXPECT_EQ(t::format_rfc3339(tp, 9, t::UtcSuffix::PlusZero),
              "2026-01-02T03:04:05.123456789+00:00");
    EXPECT_EQ(t::format_rfc3339(t::from_unix_seconds(0), 6), "1970-01-01T00:00:00.000000Z");
    // Before 1970: floor, not truncation towards zero.
    EXPECT_EQ(t::format_rfc3339(t::from_unix_nanos(-1), 9), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(t::format_rfc3339(t::from_unix_seconds(951782400), 0), "2000-02-29T00:00:00Z");
}

TEST(Rfc3339, ParseWithOffsets) {
    struct Case {
        std::string_view text;
        std::int64_t nanos;
    };
    const Case cases[] = {
        {"2026-01-02T03:04:05Z", 1767323045000000000LL},
        {"2026-01-02t03:04:05z", 1767323045000000000LL},
        {"2026-01-02T03:04:05.5Z", 1767323045500000000LL},
        {"2026-01-02T03:04:05.123456789123Z", 1767323045123456789LL},
        {"2026-01-02T05:04:05+02:00", 1767323045000000000LL},
        {"2026-01-01T22:34:05-04:30", 1767323045000000000LL},
        {"2026-01-02T03:04:05+00:00", 1767323045000000000LL},
        {"1969-12-31T23:59:59.999999999Z", -1},
    };
    for (const auto& c : cases) {
        const auto tp = t::parse_rfc3339(c.text);
        ASSERT_TRUE(tp.has_value()) << c.text;
        EXPECT_EQ(t::unix_nanos(*tp), c.nanos) << c.text;
    }
    for (std::string_view bad :
         {"", "2026-01-02", "2026-01-02T03:04:05", "2026-01-02 03:04:05Z", "2026-13-02T03:04:05Z",
          "2026-02-29T03:04:05Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:60Z",
          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05+02",
          "2026-01-02T03:04:05Zx", "+2026-01-02T03:04:05Z", "2026-1-02T03:04:05Z"}) {
        EXPECT_FALSE(t::parse_rfc3339(bad).has_value()) << bad;
    }
}

TEST(Rfc3339, RoundTrip) {
    const auto now = t::now();
    EXPECT_EQ(t::parse_rfc3339(t::format_rfc3339(now, 9)), now);
    EXPECT_EQ(t::unix_seconds(t::from_unix_nanos(-1)), -1);
    EXPECT_EQ(t::subsec_nanos(t::from_unix_nanos(-1)), 999999999u);
    EXPECT_EQ(t::unix_millis(t::from_unix_nanos(1'500'000'000)), 1500);
}

}  // namespace
