// Property tests of the bundle's redaction against its oracles (redaction_oracle_pipeline.hpp,
// redaction_oracle_own_files.hpp): a fixed seed, a few thousand generated cases each. Pipeline
// texts keep out of clear everything the rules of record take over the whole raw text, what they
// take over the decoded text of each string of a JSON text no match entered or left (and of each
// string of a JSON text such a string holds, cut by a match or not), what judging again what they
// left of a string takes, and what the agent hides beyond them; they stay JSON where no match
// entered or left them (lone surrogate escapes and all), JSON held in strings too (two strings
// deep as well) where the matches kept within one of its strings or a secret member's value.
// Every failing case is counted, the first few shown. The agent's own files keep only their
// settings' values and the keys their settings' paths pass through, in files that parse and in
// the same files made unparseable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "redaction_oracle_own_files.hpp"
#include "redaction_oracle_pipeline.hpp"
#include "rmm_diagnostic/own_files.hpp"
#include "rmm_diagnostic/redaction.hpp"
#include "rmm_diagnostic/settings_keys.hpp"

namespace oracle = redaction_oracle;
namespace redaction = rmm_diagnostic::redaction;

namespace {

constexpr int kCases = 3000;
constexpr int kFaultsShown = 5;

std::string listed(const std::vector<std::string>& faults) {
    std::string out;
    for (const auto& f : faults) out += "  " + f + "\n";
    return out;
}

}  // namespace

TEST(RedactionProperty, PipelineHidesWhatTheRulesHideOverTheWholeText) {
    auto p = redaction::RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p) << p.error().to_string();
    oracle::Seeded choices(20261217);
    // The records of escaped secret values draw from a seed of their own: the other classes'
    // cases stay as they were.
    oracle::Seeded apart(20261218);
    int failed = 0;
    std::size_t hidden = 0;
    std::size_t promised = 0;
    std::size_t kept_json = 0;
    std::size_t in_strings = 0;
    std::size_t escaped_secrets = 0;
    for (int n = 0; n < kCases; ++n) {
        const oracle::PipelineCase c = oracle::generate_text(choices, apart);
        const std::string out = p->apply(c.text);
        const auto faults = oracle::check_text(c, out);
        for (const auto& m : c.markers.all()) hidden += out.find(m) == std::string::npos ? 1 : 0;
        promised += c.promises.size();
        kept_json += c.jsons.size();
        in_strings += c.in_strings.size();
        escaped_secrets += c.escaped_secrets.size();
        if (faults.empty()) continue;
        if (++failed > kFaultsShown) continue;
        ADD_FAILURE() << "case " << n << ":\n"
                      << listed(faults) << "text:\n"
                      << c.text << "\nredacted:\n"
                      << out;
    }
    EXPECT_EQ(failed, 0) << "cases failing of " << kCases << " (the first " << kFaultsShown
                         << " shown)";
    // The cases hold secrets the rules take, secrets the agent hides beyond them (URLs' and
    // connection strings' passwords, secret members, secret labels' values), JSON texts to
    // keep, JSON texts held in strings, and secret values written with escapes in them.
    EXPECT_GT(hidden, static_cast<std::size_t>(kCases));
    EXPECT_GT(promised, static_cast<std::size_t>(kCases));
    EXPECT_GT(kept_json, static_cast<std::size_t>(kCases));
    EXPECT_GT(in_strings, static_cast<std::size_t>(kCases / 10));
    EXPECT_GT(escaped_secrets, static_cast<std::size_t>(kCases / 10));
}

TEST(RedactionProperty, OwnFilesKeepOnlyTheirSettingsAndTheKeysTheirPathsPass) {
    auto p = redaction::RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p) << p.error().to_string();
    const redaction::KeptText rules = [&p](std::string_view text) { return p->apply(text); };
    struct File {
        const char* name;
        redaction::OwnFile file;
    };
    const File files[] = {
        {"config.yaml", {redaction::kConfigReadableKeys}},
        {"policy.yaml", {redaction::kPolicyReadableKeys, redaction::kPolicyListKeys}},
    };
    oracle::Seeded choices(17122026);
    int failed = 0;
    std::size_t kept = 0;
    for (const File& f : files) {
        const oracle::FileTable table{
            std::vector<std::string>(f.file.values.begin(), f.file.values.end()),
            std::vector<std::string>(f.file.lists.begin(), f.file.lists.end())};
        for (int n = 0; n < kCases / 2 && failed < kFaultsShown; ++n) {
            const oracle::FileCase c = oracle::generate_file(choices, table);
            if (const auto error = oracle::parse_error(c.text)) {
                ++failed;
                ADD_FAILURE() << f.name << " case " << n
                              << ": generated text does not parse: " << *error << "\n"
                              << c.text;
                continue;
            }
            // The file as written, and the same made unparseable by a line that does not parse:
            // the first, or one between two top-level entries.
            const std::string bad = "bad: b: c\n";
            struct Variant {
                const char* name;
                std::string text;
            };
            std::vector<Variant> variants = {{"", c.text},
                                             {", unparseable first line", bad + c.text}};
            if (!c.entries.empty()) {
                const std::size_t at = c.entries[choices.below(c.entries.size())];
                variants.push_back({", unparseable in the middle",
                                    c.text.substr(0, at) + bad + c.text.substr(at)});
            }
            for (const auto& [variant, text] : variants) {
                const bool parses = text == c.text;
                std::vector<std::string> faults;
                if (!parses && !oracle::parse_error(text)) faults.push_back("the variant parses");
                const std::string out = redaction::redact_own_yaml(text, f.file, rules);
                for (auto& fault : oracle::check_file(c, out, parses))
                    faults.push_back(std::move(fault));
                if (parses)
                    for (const auto& m : c.kept_keys) kept += out.find(m) != std::string::npos;
                if (faults.empty()) continue;
                ++failed;
                ADD_FAILURE() << f.name << " case " << n << variant << ":\n"
                              << listed(faults) << "text:\n"
                              << text << "\nredacted:\n"
                              << out;
            }
        }
    }
    // The cases hold keys that stay readable.
    EXPECT_GT(kept, static_cast<std::size_t>(kCases));
}
