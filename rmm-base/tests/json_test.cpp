#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include <gtest/gtest.h>

namespace json = rmm_base::json;

namespace {

TEST(JsonStrict, RefusesDuplicateMembersAtAnyDepth) {
    struct Case {
        std::string_view text;
        std::string_view key;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", ""},
        {R"({"a":1,"a":2})", "a"},
        {R"({"x":{"name":1,"name":2}})", "name"},
        {R"([{"k":1},{"k":2}])", ""},  // same key in sibling objects is fine
        {R"({"o":{"k":1},"p":{"k":1}})", ""},
        {R"({"o":{"k":1},"k":{"k":1}})", ""},  // inner and outer keys do not collide
        {R"({"a":[{"z":1}],"a":0})", "a"},
    };
    for (const auto& c : cases) {
        auto r = json::parse_strict(c.text);
        auto o = json::parse_strict_ordered(c.text);
        if (c.key.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text;
            EXPECT_TRUE(o.has_value()) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().kind, json::ParseError::Kind::DuplicateKey);
            EXPECT_EQ(r.error().key, c.key);
            EXPECT_EQ(r.error().to_string(), "duplicate field `" + std::string(c.key) + "`");
            ASSERT_FALSE(o.has_value());
            EXPECT_EQ(o.error().key, c.key);
        }
    }
}

TEST(JsonStrict, DuplicatePosition) {
    auto r = json::parse_strict("{\"name\":1,\n  \"name\":2}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_EQ(r.error().column, 8u);  // just past the repeated name
    EXPECT_EQ(r.error().offset, 19u);
    auto s = json::parse_strict("[1,\n2,]");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().line, 2u);
    EXPECT_EQ(s.error().offset, 7u);  // at the closing bracket
    EXPECT_EQ(s.error().number_at.line, 0u);
    // A number too large for a double has no place, as the library reports it; where the
    // number stands is kept aside, for a reader that places it (through its last byte).
    auto o = json::parse_strict("{\"a\":\n1e400}");
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().to_string(), "number overflow parsing '1e400'");
    EXPECT_EQ(o.error().line, 0u);
    EXPECT_EQ(o.error().column, 0u);
    EXPECT_EQ(o.error().offset, 0u);
    EXPECT_EQ(o.error().number_at.line, 2u);
    EXPECT_EQ(o.error().number_at.column, 5u);
    auto last = json::parse_strict("[1,\n -1e400]");  // a sign and a trailing bracket
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error().line, 0u);
    EXPECT_EQ(last.error().number_at.line, 2u);
    EXPECT_EQ(last.error().number_at.column, 7u);
    auto alone = json::parse_strict("1e400");  // the number ends the text
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().number_at.line, 1u);
    EXPECT_EQ(alone.error().number_at.column, 5u);
}

TEST(JsonStrict, SyntaxErrors) {
    for (std::string_view bad :
         {"", "{", R"({"a":1,})", "[1,]", "{\"a\":\"\xff\"}", "1 2", "// c\n1", "NaN"}) {
        auto r = json::parse_strict(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind, json::ParseError::Kind::Syntax);
        EXPECT_FALSE(r.error().to_string().empty());
        EXPECT_EQ(r.error().to_string().find("[json.exception"), std::string::npos);
    }
}

TEST(JsonStrict, NestingIsBoundedWhileParsing) {
    auto nest = [](std::size_t n, char open, char close, std::string_view inner = "") {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += open;
            if (open == '{') s += "\"k\":";
        }
        s += inner.empty() ? (open == '{' ? "1" : "") : std::string(inner);
        s.append(n, close);
        return s;
    };
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {nest(128, '[', ']'), true},
        {nest(129, '[', ']'), false},
        {nest(128, '{', '}'), true},
        {nest(129, '{', '}'), false},
        {nest(64, '[', ']', nest(65, '{', '}')), false},  // mixed containers count together
        {nest(200000, '[', ']'), false},                  // far too deep: refused, no crash
        {std::string(200000, '['), false},                // and never closed
    };
    for (const auto& c : cases) {
        auto strict = json::parse_strict(c.text);
        auto ordered = json::parse_strict_ordered(c.text);
        auto bounded = json::parse_bounded(c.text);
        EXPECT_EQ(strict.has_value(), c.ok) << c.text.size();
        EXPECT_EQ(ordered.has_value(), c.ok) << c.text.size();
        EXPECT_EQ(bounded.has_value(), c.ok) << c.text.size();
        if (!c.ok) {
            EXPECT_EQ(strict.error().kind, json::ParseError::Kind::TooDeep);
            EXPECT_EQ(bounded.error().to_string(), "nesting deeper than 128 levels");
        } else {
            EXPECT_FALSE(json::dump(*strict).empty());  // the recursive walk is safe
        }
    }
    // parse_bounded keeps the last of repeated names; the strict readers refuse them.
    EXPECT_EQ((*json::parse_bounded(R"({"a":1,"a":2})"))["a"], 2);
}

// Repeats `item` (each followed by a comma but the last) inside `[...]` up to about `bytes`.
std::string array_of(std::string_view item, std::size_t bytes) {
    std::string s = "[";
    s.reserve(bytes + item.size() + 2);
    while (s.size() + item.size() + 2 <= bytes) {
        if (s.size() > 1) s += ',';
        s += item;
    }
    s += ']';
    return s;
}

// Arrays of four mebibytes of small values, within a raised bound, as every reader reads
// them: in one pass (these once took hours: each closed object rescanned its parent).
TEST(JsonStrict, LargeArraysOfSmallValuesAreReadInOnePass) {
    const json::ParseOptions roomy{.max_values = std::size_t{4} << 20};
    for (std::string_view item : {"{}", "\"\"", "{\"k\":[]}"}) {
        const std::string text = array_of(item, std::size_t{4} << 20);
        const std::size_t n = (text.size() - 1) / (item.size() + 1);
        auto strict = json::parse_strict(text, roomy);
        ASSERT_TRUE(strict.has_value()) << item << ": " << strict.error().to_string();
        EXPECT_EQ(strict->size(), n) << item;
        EXPECT_EQ(strict->back(), json::Json::parse(item)) << item;
        if (item.size() > 2) continue;
        auto ordered = json::parse_strict_ordered(text, roomy);
        ASSERT_TRUE(ordered.has_value()) << item;
        EXPECT_EQ(ordered->size(), n) << item;
        auto bounded = json::parse_bounded(text, roomy);
        ASSERT_TRUE(bounded.has_value()) << item;
        EXPECT_EQ(bounded->size(), n) << item;
    }
}

// One object with very many members: repeated names are still found (the ordered reader
// indexes a large object's names), and reading stays one pass.
TEST(JsonStrict, LargeObjectsFindTheirRepeatedNames) {
    auto object_of = [](std::size_t n, std::string_view tail) {
        std::string s = "{";
        for (std::size_t i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":0,";
        s += tail;
        s += '}';
        return s;
    };
    struct Case {
        std::string text;
        std::string_view duplicate;  // empty: accepted
    };
    const Case cases[] = {
        {object_of(200000, R"("end":1)"), ""},
        {object_of(200000, R"("k199999":1)"), "k199999"},
        {object_of(200000, R"("k0":1)"), "k0"},
        {object_of(15, R"("k3":1)"), "k3"},  // small: scanned
        {object_of(16, R"("k15":1)"), "k15"},
        {object_of(17, R"("k16":1)"), "k16"},  // just past the scan: indexed
    };
    for (const auto& c : cases) {
        auto sorted = json::parse_strict(c.text);
        auto ordered = json::parse_strict_ordered(c.text);
        if (c.duplicate.empty()) {
            ASSERT_TRUE(sorted.has_value()) << sorted.error().to_string();
            ASSERT_TRUE(ordered.has_value()) << ordered.error().to_string();
            EXPECT_EQ(ordered->size(), 200001u);
            EXPECT_EQ(ordered->begin().key(), "k0");  // declared order kept
            EXPECT_EQ((*ordered)["end"], 1);
            EXPECT_EQ(*sorted, json::Json(*ordered));
            continue;
        }
        ASSERT_FALSE(sorted.has_value()) << c.duplicate;
        EXPECT_EQ(sorted.error().key, c.duplicate);
        ASSERT_FALSE(ordered.has_value()) << c.duplicate;
        EXPECT_EQ(ordered.error().kind, json::ParseError::Kind::DuplicateKey);
        EXPECT_EQ(ordered.error().key, c.duplicate);
        // The last one wins where repeats are allowed.
        auto bounded = json::parse_bounded(c.text);
        ASSERT_TRUE(bounded.has_value());
        EXPECT_EQ((*bounded)[std::string(c.duplicate)], 1);
    }
}

// The bound on values: scalars, containers and member names each count one; one more is
// refused while the document is read, with where it stood.
TEST(JsonStrict, DocumentsOverTheValueBoundAreRefused) {
    struct Case {
        std::string text;
        std::size_t values;
    };
    const Case cases[] = {
        {"1", 1},
        {"[]", 1},
        {"[1,2,3]", 4},
        {R"({"a":1,"b":[true,null]})", 7},
        {R"({"a":{"b":{"c":""}}})", 7},
    };
    for (const auto& c : cases) {
        const json::ParseOptions exact{.max_values = c.values};
        const json::ParseOptions short_one{.max_values = c.values - 1};
        EXPECT_TRUE(json::parse_strict(c.text, exact).has_value()) << c.text;
        EXPECT_TRUE(json::parse_strict_ordered(c.text, exact).has_value()) << c.text;
        EXPECT_TRUE(json::parse_bounded(c.text, exact).has_value()) << c.text;
        for (const auto& r :
             {json::parse_strict(c.text, short_one), json::parse_bounded(c.text, short_one)}) {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().kind, json::ParseError::Kind::TooLarge);
            EXPECT_EQ(r.error().to_string(),
                      "more than " + std::to_string(c.values - 1) + " values");
        }
        EXPECT_FALSE(json::parse_strict_ordered(c.text, short_one).has_value()) << c.text;
    }
    // The default bound: an array of that many values is read, one more is refused.
    std::string at_bound = "[0";
    for (std::size_t i = 2; i < json::kMaxValues; ++i) at_bound += ",0";
    at_bound += ']';
    auto ok = json::parse_strict(at_bound);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->size(), json::kMaxValues - 1);
    const std::string one_more = "[0," + at_bound.substr(1);
    auto over = json::parse_strict(one_more);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, json::ParseError::Kind::TooLarge);
    EXPECT_EQ(over.error().line, 1u);
    EXPECT_GE(over.error().column, one_more.size() - 2);  // stopped at the last value
    // Four mebibytes of empty strings or objects are more than the default allows.
    for (std::string_view item : {"\"\"", "{}"}) {
        auto r = json::parse_strict_ordered(array_of(item, std::size_t{4} << 20));
        ASSERT_FALSE(r.has_value()) << item;
        EXPECT_EQ(r.error().kind, json::ParseError::Kind::TooLarge) << item;
    }
}

TEST(JsonStrict, RootMemberNamesAreGivenInTheirOrder) {
    std::vector<std::string> seen;
    const json::ParseOptions options{
        .on_root_key = [&](std::string_view k) { seen.emplace_back(k); }};
    auto r = json::parse_strict(R"({"z":{"inner":1},"a":[{"x":2}],"m":null})", options);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"z", "a", "m"}));
}

// Each event as the text gives it: its depth, and where it ends (a number at its last digit,
// though the parser read one character past it).
TEST(JsonStrict, EventsFollowTheTextWithWhereEachEnds) {
    using K = json::Event::Kind;
    struct Seen {
        K kind;
        int depth;
        std::string key;
        std::size_t end;
        bool operator==(const Seen&) const = default;
    };
    auto follow = [](auto parse, std::string_view text) {
        std::vector<Seen> seen;
        const json::ParseOptions options{.on_event = [&](const json::Event& e) {
            seen.push_back(Seen{e.kind, e.depth, std::string(e.key), e.end});
        }};
        EXPECT_TRUE(parse(text, options).has_value()) << text;
        return seen;
    };
    const std::string_view text = R"({"a": [12, "x", true],"b":{},"c":-1.5e3 } )";
    const std::vector<Seen> expected{
        {K::Open, 0, "", 1},   {K::Key, 1, "a", 4},    {K::Open, 1, "", 7},
        {K::Scalar, 2, "", 9}, {K::Scalar, 2, "", 14}, {K::Scalar, 2, "", 20},
        {K::Close, 1, "", 21}, {K::Key, 1, "b", 25},   {K::Open, 1, "", 27},
        {K::Close, 1, "", 28}, {K::Key, 1, "c", 32},   {K::Scalar, 1, "", 39},
        {K::Close, 0, "", 41},
    };
    auto sorted = [](std::string_view t, const json::ParseOptions& o) {
        return json::parse_strict(t, o);
    };
    auto ordered = [](std::string_view t, const json::ParseOptions& o) {
        return json::parse_strict_ordered(t, o);
    };
    auto bounded = [](std::string_view t, const json::ParseOptions& o) {
        return json::parse_bounded(t, o);
    };
    EXPECT_EQ(follow(sorted, text), expected);
    EXPECT_EQ(follow(ordered, text), expected);
    EXPECT_EQ(follow(bounded, text), expected);
    // A number that ends the text; a repeated name where repeats are allowed is given again.
    EXPECT_EQ(follow(sorted, "42"), (std::vector<Seen>{{K::Scalar, 0, "", 2}}));
    EXPECT_EQ(follow(bounded, R"({"k":1,"k":2})"), (std::vector<Seen>{{K::Open, 0, "", 1},
                                                                      {K::Key, 1, "k", 4},
                                                                      {K::Scalar, 1, "", 6},
                                                                      {K::Key, 1, "k", 10},
                                                                      {K::Scalar, 1, "", 12},
                                                                      {K::Close, 0, "", 13}}));
}

TEST(JsonStrict, IntegerAccessors) {
    const auto doc = *json::parse_strict(
        R"({"port":443,"fport":443.0,"neg":-1,"big":70000,"max":18446744073709551615,"s":"1","min":-9223372036854775808})");
    EXPECT_EQ(json::get_int<std::uint16_t>(doc["port"]), 443);
    EXPECT_EQ(json::get_int<std::uint16_t>(doc["fport"]).error(), json::IntError::NotInteger);
    EXPECT_EQ(json::get_int<std::uint32_t>(doc["neg"]).error(), json::IntError::OutOfRange);
    EXPECT_EQ(json::get_int<std::int32_t>(doc["neg"]), -1);
    EXPECT_EQ(json::get_int<std::uint16_t>(doc["big"]).error(), json::IntError::OutOfRange);
    EXPECT_EQ(json::get_int<std::uint64_t>(doc["max"]), 18446744073709551615ULL);
    EXPECT_EQ(json::get_int<std::int64_t>(doc["max"]).error(), json::IntError::OutOfRange);
    EXPECT_EQ(json::get_int<std::int64_t>(doc["min"]), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(json::get_int<std::uint8_t>(doc["s"]).error(), json::IntError::NotInteger);
}

TEST(JsonDump, SortedDeclaredAndInvalidUtf8) {
    json::Json sorted;
    sorted["b"] = 1;
    sorted["B"] = 2;
    sorted["a"] = 3;
    EXPECT_EQ(json::dump(sorted), R"({"B":2,"a":3,"b":1})");
    json::OrderedJson ordered;
    ordered["b"] = 1;
    ordered["B"] = 2;
    ordered["a"] = 3;
    EXPECT_EQ(json::dump(ordered), R"({"b":1,"B":2,"a":3})");
    EXPECT_EQ(json::dump(json::Json("a\xff")), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(json::dump(json::Json::object({{"k", 1}}), 2), "{\n  \"k\": 1\n}");
}

TEST(JsonAppendString, EscapesAndRepairsLikeTheParserReadsBack) {
    struct Case {
        std::string raw;
        std::string literal;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"q\"b\\s", R"("q\"b\\s")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/\xC3\xA9", "\"\x7f/\xC3\xA9\""},          // DEL, slash and UTF-8 kept
        {"a\xff\xC3", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},  // ill-formed bytes replaced
    };
    for (const auto& c : cases) {
        std::string out = "x";
        json::append_string(out, c.raw);
        EXPECT_EQ(out, "x" + c.literal) << c.literal;
        const auto back = json::parse_strict(c.literal);
        ASSERT_TRUE(back.has_value()) << c.literal;
        EXPECT_EQ(back->get<std::string>(), rmm_base::text::to_utf8_lossy(c.raw));
    }
}

}  // namespace
