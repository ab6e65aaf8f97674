// The YAML check against the library's endless loop and against alias bombs, on the real
// YAML library.
#include <rmm_base/yaml_guard.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using rmm_base::yaml::check_bounded;

TEST(YamlGuard, RefusesWhatWouldNeverEndOrExplodeAndPassesTheRest) {
    // Doubling ten times per level: 2^40 nodes behind about 300 bytes.
    std::string bomb = "a0: &a0 [x, x]\n";
    for (int i = 1; i <= 40; ++i)
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {",", false},
        {"\"x\",", false},
        {"[a],", false},
        {"- a\n,", false},
        {"---\n,", false},
        {bomb, false},
        {"log_level: debug\ntelemetry:\n  cache_path: /x\n", true},
        {"base: &b {a: 1}\nother: *b\nlist: [*b, *b]\n", true},  // a few aliases are fine
        {"a: [1, 2,]\n", true},
        {"a: : :\n", true},  // a syntax error is left to the load
        {"", true},
    };
    for (const auto& c : cases) {
        const auto r = check_bounded(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    }
    EXPECT_EQ(check_bounded(",").error(), "YAML parse does not progress");
    EXPECT_EQ(check_bounded(bomb).error(), "YAML document expands to more than 1000000 nodes");
}

}  // namespace
