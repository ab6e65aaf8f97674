#include <rmm_base/crypto.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/uuid.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

namespace text = rmm_base::text;
using namespace std::string_literals;

namespace {

std::string str(const text::Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(Utf8, StrictCheck) {
    struct Case {
        std::string input;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"gr\xC3\xBC\xC3\x9F", true},
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xEF\xBF\xBD", true},       // U+FFFD itself
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},  // invalid lead
        {"\x80", false},              // lone continuation
        {"\xE2\x82", false},          // truncated
        {"a\xFF"
         "b",
         false},
        {"\0"s, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::is_utf8(c.input), c.valid) << text::hex_encode(c.input);
}

TEST(Utf8, LossyDecodeReplacesMaximalSubparts) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        // A truncated 3-byte sequence is one maximal subpart: one replacement.
        {"\xE2\x82"
         "A",
         R + "A"},
        // Each byte of an overlong form is its own subpart.
        {"\xC0\xAF", R + R},
        {"\xE0\x80\xAF", R + R + R},
        // Surrogate: ED is valid only before 80..9F, so ED A0 80 gives three.
        {"\xED\xA0\x80", R + R + R},
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        // The classic example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::to_utf8_lossy(c.input), c.expected) << text::hex_encode(c.input);
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim(" \t\n\v\f\r x y \r\n"), "x y");
    EXPECT_EQ(text::trim("\xC2\x85\xC2\xA0"
                         "a"
                         "\xE3\x80\x80\xE2\x80\xA8"),
              "a");  // U+0085 U+00A0 / U+3000 U+2028
    EXPECT_EQ(text::trim("\xE2\x80\x8B"
                         "a"),
              "\xE2\x80\x8B"
              "a");  // U+200B is not white space
    EXPECT_EQ(text::trim("   "), "");
    EXPECT_EQ(text::trim(" \xFF "), "\xFF");
    EXPECT_EQ(text::trim_ascii("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(Utf8, LinesAndWords) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(text::split_lines("a\r\nb\n\nc\r"), (V{"a", "b", "", "c\r"}));
    EXPECT_EQ(text::split_lines("a\n"), (V{"a"}));
    EXPECT_TRUE(text::split_lines("").empty());
    // NBSP and U+3000 separate words; U+200B and ill-formed bytes belong to a word.
    EXPECT_EQ(text::split_ws("  a\xC2\xA0"
                             "b\xE3\x80\x80\xE2\x80\x8B"
                             "c \xFF\xE2\x80 d\t"),
              (V{"a", "b", "\u200Bc", "\xFF\xE2\x80", "d"}));
    EXPECT_TRUE(text::split_ws(" \t\n").empty());
}

TEST(Utf8, TruncateCountsScalarValues) {
    EXPECT_EQ(text::truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(text::truncate_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(text::truncate_chars("abc", 10), "abc");
    EXPECT_EQ(text::truncate_chars("abc", 0), "");
    EXPECT_EQ(text::char_count("h\xC3\xA9llo"), 5u);
}

TEST(DebugQuote, EscapesLikeADebugString) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {"nul\0"s, R"("nul\0")"},
        {"\x1b[31m", R"("\u{1b}[31m")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},
        {"\xE2\x80\x8B", R"("\u{200b}")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80 it's", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 it's\""},
        {"a\xFF", "\"a\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.input), c.expected);
}

TEST(Numbers, StrictIntegers) {
    EXPECT_EQ(text::parse_int<std::uint16_t>("443"), 443);
    EXPECT_EQ(text::parse_int<std::uint16_t>("65535"), 65535);
    EXPECT_EQ(text::parse_int<std::uint16_t>("0065535"), 65535);
    EXPECT_EQ(text::parse_int<std::int32_t>("-2147483648"),
              std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(text::parse_int<std::uint64_t>("18446744073709551615"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(text::parse_int<std::int64_t>("+7", {.allow_plus = true}), 7);
    EXPECT_EQ(text::parse_int<std::uint32_t>("+7", {.allow_plus = true}), 7u);
    for (std::string_view bad :
         {"", " 1", "1 ", "+7", "65536", "-1", "-0", "1.0", "0x10", "1e3", "nan", "+", "-", "١"}) {
        EXPECT_FALSE(text::parse_int<std::uint16_t>(bad).has_value()) << bad;
    }
    for (std::string_view bad : {"-", "--1", "+-1", "-+1", "2147483648", "-2147483649", "\t5"}) {
        EXPECT_FALSE(text::parse_int<std::int32_t>(bad, {.allow_plus = true}).has_value()) << bad;
    }
}

TEST(Numbers, StrictFloats) {
    EXPECT_EQ(text::parse_double("1.5"), 1.5);
    EXPECT_EQ(text::parse_double("-0.25"), -0.25);
    EXPECT_EQ(text::parse_double(".5"), 0.5);
    EXPECT_EQ(text::parse_double("5."), 5.0);
    EXPECT_EQ(text::parse_double("1e-3"), 1e-3);
    EXPECT_EQ(text::parse_double("+2", {.allow_plus = true}), 2.0);
    for (std::string_view bad : {"", "+2", " 1", "1 ", "inf", "nan", "nan(123)", "0x1p3", "1e",
                                 "e5", ".", "-", "1,5", "1e999", "--1", "infinity"}) {
        EXPECT_FALSE(text::parse_double(bad).has_value()) << bad;
    }
    const text::FloatOptions special{.allow_plus = false, .allow_inf_nan = true};
    EXPECT_TRUE(std::isinf(*text::parse_double("inf", special)));
    EXPECT_TRUE(std::isinf(*text::parse_double("-Infinity", special)));
    EXPECT_TRUE(std::isnan(*text::parse_double("NaN", special)));
    EXPECT_FALSE(text::parse_double("nan(1)", special).has_value());
    EXPECT_FALSE(text::parse_double("infin", special).has_value());
}

TEST(Base64, RoundTripAndStrictDecode) {
    struct Case {
        std::string plain, standard, url_unpadded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    const text::Base64Options url{text::Base64Alphabet::UrlSafe, false};
    for (const auto& c : cases) {
        EXPECT_EQ(text::base64_encode(c.plain), c.standard);
        EXPECT_EQ(text::base64_encode(c.plain, url), c.url_unpadded);
        auto d = text::base64_decode(c.standard);
        ASSERT_TRUE(d.has_value()) << c.standard;
        EXPECT_EQ(str(*d), c.plain);
        auto u = text::base64_decode(c.url_unpadded, url);
        ASSERT_TRUE(u.has_value()) << c.url_unpadded;
        EXPECT_EQ(str(*u), c.plain);
    }
    for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "====", "Zm9v\n",
                                 " Zm9v", "Zm=v", "-_-_", "Zm9vYg==Zg=="}) {
        EXPECT_FALSE(text::base64_decode(bad).has_value()) << bad;
    }
    for (std::string_view bad : {"Zg==", "Z", "+/+/", "Zh"})
        EXPECT_FALSE(text::base64_decode(bad, url).has_value()) << bad;
}

TEST(Base64, FaultsNameTheFirstOffendingSymbol) {
    const text::Base64Options url{text::Base64Alphabet::UrlSafe, false};
    struct Case {
        std::string_view encoded;
        text::Base64Options options;
        std::string fault;
    };
    const Case cases[] = {
        {"QQ", {}, "Invalid padding"},
        {"Zm9vY", {}, "Invalid padding"},
        {"Q Q=", {}, "Invalid symbol 32, offset 1."},
        {"Z===", {}, "Invalid symbol 61, offset 1."},
        {"Zm=v", {}, "Invalid symbol 118, offset 3."},
        {"Zm9vYg==Zg==", {}, "Invalid symbol 61, offset 6."},
        {"-_-_", {}, "Invalid symbol 45, offset 0."},
        {"QR==", {}, "Invalid last symbol 82, offset 1."},
        {"Zm9=", {}, "Invalid last symbol 57, offset 2."},
        {"Z", url, "Invalid length"},
        {"Zg==", url, "Invalid symbol 61, offset 2."},
        {"Zh", url, "Invalid last symbol 104, offset 1."},
        {"Zm9vYh", url, "Invalid last symbol 104, offset 5."},
    };
    for (const auto& c : cases) {
        const auto got = text::base64_decode_or_fault(c.encoded, c.options);
        ASSERT_FALSE(got.has_value()) << c.encoded;
        EXPECT_EQ(got.error().to_string(), c.fault) << c.encoded;
        EXPECT_FALSE(text::base64_decode(c.encoded, c.options).has_value()) << c.encoded;
    }
}

TEST(Base32, Rfc4648WithoutPadding) {
    struct Case {
        std::string plain, encoded;
    };
    const Case cases[] = {{"", ""},
                          {"f", "MY"},
                          {"fo", "MZXQ"},
                          {"foo", "MZXW6"},
                          {"foob", "MZXW6YQ"},
                          {"fooba", "MZXW6YTB"},
                          {"foobar", "MZXW6YTBOI"}};
    for (const auto& c : cases) {
        EXPECT_EQ(text::base32_encode(text::as_bytes(c.plain)), c.encoded);
        auto d = text::base32_decode(c.encoded);
        ASSERT_TRUE(d.has_value()) << c.encoded;
        EXPECT_EQ(str(*d), c.plain);
    }
    for (std::string_view bad : {"MZ", "MY======", "my", "M", "MZX", "MZXW6Y", "MZXW1", "MZ XW"})
        EXPECT_FALSE(text::base32_decode(bad).has_value()) << bad;
}

TEST(Hex, EncodeDecode) {
    EXPECT_EQ(text::hex_encode("\x00\xab\xff"s), "00abff");
    EXPECT_EQ(str(*text::hex_decode("00ABff")), "\x00\xab\xff"s);
    for (std::string_view bad : {"0", "0g", "0x00", " 00"})
        EXPECT_FALSE(text::hex_decode(bad).has_value()) << bad;
}

TEST(Crypto, Sha256KnownAnswers) {
    namespace crypto = rmm_base::crypto;
    EXPECT_EQ(crypto::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    crypto::Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finish(), crypto::sha256("abc"));
    std::string secret = "hunter2";
    char* data = secret.data();
    crypto::secure_wipe(data, secret.size());
    EXPECT_EQ(secret, std::string(7, '\0'));
    EXPECT_EQ(crypto::random_bytes(32).size(), 32u);
}

TEST(Uuid, RandomVersion4Shape) {
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto u = rmm_base::uuid::v4();
        EXPECT_TRUE(std::regex_match(u, shape)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
