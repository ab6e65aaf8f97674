// The bundle's redaction pipeline against its oracle: the input's bytes choose a text (free
// text, journal records, secret labels before JSON texts, private-key blocks, quoted values left
// open, names and strings at depth, escapes after secrets, quotes written as escapes, run-on
// strings, lone surrogate escapes, empty query parameters at a line's end, marker secrets), and the
// pipeline's output must hide every marker the rules of record take over the whole raw text, over
// each decoded string of a JSON text no match entered or left, and every one the agent hides
// beyond them, and keep every JSON text no match entered or left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "redaction_oracle_pipeline.hpp"
#include "rmm_diagnostic/redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto pipeline = rmm_diagnostic::redaction::RedactionPipeline::default_pipeline();
    if (!pipeline) std::abort();
    redaction_oracle::FromBytes choices(data, size);
    const redaction_oracle::PipelineCase c = redaction_oracle::generate_text(choices);
    const std::string out = pipeline->apply(c.text);
    const auto faults = redaction_oracle::check_text(c, out);
    if (faults.empty()) return 0;
    for (const auto& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
    std::fprintf(stderr, "text:\n%s\nredacted:\n%s\n", c.text.c_str(), out.c_str());
    std::abort();
}
