// The journal tail's line handling: the journal's JSON lines and the line splitter over
// arbitrary bytes. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "rmm_base/text.hpp"
#include "rmm_journal_tail/journal_tail.hpp"
#include "rmm_journal_tail/lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace jt = rmm_journal_tail;
    const auto in = fuzz_input::select(data, size, 3);
    const std::string_view t = in.rest;
    if (in.choice == 0) {
        auto ev = jt::parse_journal_json(t, "f");
        // An event's texts are always well-formed UTF-8 when the line was.
        if (ev && rmm_base::text::is_utf8(t) && !rmm_base::text::is_utf8(ev->message)) std::abort();
        return 0;
    }
    // Split at a cap of 7 or drop over it, fed in two chunks cut at the input's middle.
    const auto mode =
        in.choice == 1 ? jt::LineSplitter::Overlong::Split : jt::LineSplitter::Overlong::Drop;
    jt::LineSplitter splitter(7, mode);
    std::vector<std::string> lines;
    std::size_t dropped = 0;
    splitter.feed(t.substr(0, t.size() / 2), lines, dropped);
    splitter.feed(t.substr(t.size() / 2), lines, dropped);
    splitter.finish(lines, dropped);
    std::size_t bytes = 0;
    for (const auto& l : lines) {
        if (l.size() > 7 || l.find('\n') != std::string::npos) std::abort();
        bytes += l.size();
    }
    if (mode == jt::LineSplitter::Overlong::Split && dropped != 0) std::abort();
    if (bytes > t.size()) std::abort();
    return 0;
}
