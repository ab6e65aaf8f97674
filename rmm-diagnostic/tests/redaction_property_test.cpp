// Property tests of the bundle's redaction against its oracle (redaction_oracle.hpp): a fixed
// seed, a few thousand generated cases each. Pipeline texts keep out of clear everything the
// rules of record take over the whole text, and stay JSON where no match from outside reached
// them; the agent's own files keep only their settings' values and the keys their settings'
// paths pass through, in files that parse and in the same files made unparseable.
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
    int failed = 0;
    std::size_t hidden = 0;
    std::size_t kept_json = 0;
    for (int n = 0; n < kCases && failed < kFaultsShown; ++n) {
        const oracle::PipelineCase c = oracle::generate_text(choices);
        const std::string out = p->apply(c.text);
        const auto faults = oracle::check_text(c, out);
        for (const auto& m : c.markers.all()) hidden += out.find(m) == std::string::npos ? 1 : 0;
        kept_json += c.jsons.size();
        if (faults.empty()) continue;
        ++failed;
        ADD_FAILURE() << "case " << n << ":\n"
                      << listed(faults) << "text:\n"
                      << c.text << "\nredacted:\n"
                      << out;
    }
    // The cases hold secrets the rules take and JSON texts to keep.
    EXPECT_GT(hidden, static_cast<std::size_t>(kCases));
    EXPECT_GT(kept_json, static_cast<std::size_t>(kCases));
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
            try {
                YAML::LoadAll(c.text);
            } catch (const YAML::Exception& e) {
                ++failed;
                ADD_FAILURE() << f.name << " case " << n
                              << ": generated text does not parse: " << e.what() << "\n"
                              << c.text;
                continue;
            }
            // The file as written, and the same made unparseable by a first line.
            for (const bool parses : {true, false}) {
                const std::string text = parses ? c.text : "bad: b: c\n" + c.text;
                const std::string out = redaction::redact_own_yaml(text, f.file, rules);
                const auto faults = oracle::check_file(c, out, parses);
                if (parses)
                    for (const auto& m : c.kept_keys) kept += out.find(m) != std::string::npos;
                if (faults.empty()) continue;
                ++failed;
                ADD_FAILURE() << f.name << " case " << n << (parses ? "" : ", unparseable") << ":\n"
                              << listed(faults) << "text:\n"
                              << text << "\nredacted:\n"
                              << out;
            }
        }
    }
    // The cases hold keys that stay readable.
    EXPECT_GT(kept, static_cast<std::size_t>(kCases));
}
