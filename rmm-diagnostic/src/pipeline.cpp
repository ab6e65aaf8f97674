// A bundle text as a whole: valid UTF-8 first; its JSON texts found (the whole text as one JSON
// document, or a line's); the rules of record over the raw whole text (rules_of_record.cpp), what
// they remove gone wherever it stood, a JSON text a match entered or left gone whole; then each
// JSON text left judged as JSON (json_texts.cpp), with what the rules of record changed in it, and
// the rest judged as one free text by the further rules and the names (free_text.cpp), in which
// each JSON text stands in as one word, so that what a further rule or a secret label takes of it
// goes whole.
#include "rmm_diagnostic/redaction.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <rmm_base/text.hpp>

#include "json_texts.hpp"
#include "rmm_diagnostic/free_text.hpp"
#include "rules.hpp"
#include "rules_of_record.hpp"

namespace rmm_diagnostic::redaction {

namespace {

// Stand-ins for a text's JSON texts while its free text is judged by the further rules and the
// names (the rules of record have run over the real text already). Each is a word of private-use
// characters of one block of 64 that the text does not use: one opens it, ten are the digits of
// its number, one closes it; then, when its JSON text holds a double quote (its names and strings
// are written in them), a double quote followed by a character of the block that tells it is the
// stand-in's. No rule's match starts inside one or ends inside its word (none of its characters
// is a blank, a letter or a digit), so a rule or pair whose value reaches a stand-in takes its word
// whole, and the JSON text it stands for with it; a value in double quotes opened before it
// closes at its quote, as it would at its JSON text's first one, and takes it too.
class StandIns {
  public:
    // Stand-ins from the first block the text does not use; none when it uses all of them.
    static std::optional<StandIns> for_text(std::string_view text) {
        for (char32_t block = 0; block < kBlocks; ++block) {
            StandIns stand_ins(kFirst + 64 * block);
            if (text.find(stand_ins.lead_) == std::string_view::npos) return stand_ins;
        }
        return std::nullopt;
    }

    // How every stand-in begins: a pair whose value would begin there takes it.
    std::string opening() const {
        std::string out;
        put(out, kOpen);
        return out;
    }

    // The stand-in of the `n`th JSON text, `json`.
    void append(std::string& out, std::size_t n, std::string_view json) const {
        put(out, kOpen);
        for (char digit : std::to_string(n)) put(out, kZero + static_cast<char32_t>(digit - '0'));
        put(out, kClose);
        if (json.find('"') == std::string_view::npos) return;
        out += '"';
        put(out, kQuote);
    }

    // The text with each stand-in left giving way to its JSON text as `judged` writes it; what is
    // left of one a rule took (its quotes among it) is dropped.
    template <class Judged>
    std::string replace(std::string_view text, const std::vector<std::string_view>& jsons,
                        const Judged& judged) const {
        std::string out;
        out.reserve(text.size());
        std::size_t copied = 0;
        for (std::size_t at = text.find(lead_); at != std::string_view::npos;
             at = text.find(lead_, copied)) {
            out.append(text.substr(copied, at - copied));
            if (const auto whole = read(text, at, jsons)) {
                out += judged(whole->n);
                copied = whole->end;
                continue;
            }
            // A piece of a stand-in a rule took: its quote goes with the character after it.
            if (offset_at(text, at) == kQuote && out.ends_with('"')) out.pop_back();
            copied = at + kWidth;
        }
        out.append(text.substr(copied));
        return out;
    }

  private:
    static constexpr char32_t kFirst = 0xE000;  // the private-use area: 100 blocks of 64
    static constexpr char32_t kBlocks = 100;
    static constexpr char32_t kOpen = 0;
    static constexpr char32_t kZero = 1;
    static constexpr char32_t kClose = 11;
    static constexpr char32_t kQuote = 12;
    static constexpr char32_t kNone = 64;
    static constexpr std::size_t kWidth = 3;  // the bytes of each character

    explicit StandIns(char32_t base) : base_(base) {
        rmm_base::text::append_utf8(lead_, base);
        lead_.resize(2);  // the block's first two bytes; the third is 0x80 and the offset
    }

    void put(std::string& out, char32_t offset) const {
        rmm_base::text::append_utf8(out, base_ + offset);
    }

    // The offset in the block of the character at `at`; kNone when it is not one of the block.
    char32_t offset_at(std::string_view text, std::size_t at) const {
        if (at + kWidth > text.size() || text.compare(at, 2, lead_) != 0) return kNone;
        return static_cast<unsigned char>(text[at + 2]) - 0x80u;
    }

    struct Whole {
        std::size_t n = 0;
        std::size_t end = 0;
    };

    // The whole stand-in beginning at `at`, its quotes with it; none when a rule took any of it.
    std::optional<Whole> read(std::string_view text, std::size_t at,
                              const std::vector<std::string_view>& jsons) const {
        if (offset_at(text, at) != kOpen) return std::nullopt;
        std::size_t i = at + kWidth;
        std::size_t n = 0;
        std::size_t digits = 0;
        for (char32_t offset = offset_at(text, i); offset >= kZero && offset <= kZero + 9;
             offset = offset_at(text, i += kWidth)) {
            n = n * 10 + (offset - kZero);
            ++digits;
        }
        if (digits == 0 || n >= jsons.size() || offset_at(text, i) != kClose) return std::nullopt;
        i += kWidth;
        if (jsons[n].find('"') != std::string_view::npos) {
            if (i >= text.size() || text[i] != '"' || offset_at(text, i + 1) != kQuote)
                return std::nullopt;
            i += 1 + kWidth;
        }
        return Whole{n, i};
    }

    char32_t base_;
    std::string lead_;
};

}  // namespace

std::string RedactionPipeline::free_text(std::string text, std::string_view json_opening) const {
    each_screened(screen_->all, rules_.size(), text, [&](std::size_t i) {
        // The rules of record ran over the whole text first.
        return !rules_[i].of_record &&
               re2::RE2::GlobalReplace(&text, *rules_[i].pattern, rules_[i].replacement) > 0;
    });
    // Last, every "NAME=VALUE" (URL query parameters included) and "name: value" whose name
    // is a secret key ("API_TOKEN=…", "?token=…", "smtp_pass: …", "\"session_id\":…").
    redact_secret_names(text, json_opening);
    return text;
}

std::string RedactionPipeline::apply(std::string_view text) const {
    std::string valid =
        rmm_base::text::is_utf8(text) ? std::string(text) : rmm_base::text::to_utf8_lossy(text);
    const std::string_view s = valid;
    std::vector<Span> jsons;
    const bool document = is_json_document(s);
    if (document) {
        jsons.push_back(Span{0, s.size()});
    } else {
        for (std::size_t start = 0; start < s.size();) {
            const std::size_t nl = s.find('\n', start);
            const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
            if (auto json = json_in_line(s.substr(start, end - start)))
                jsons.push_back(Span{start + json->from, start + json->to});
            start = end + 1;
        }
    }
    const auto text_of = [&](std::size_t n) {
        return s.substr(jsons[n].from, jsons[n].to - jsons[n].from);
    };
    RulesOfRecord record(s, jsons);
    record.run(rules_, screen_->of_record, screen_->record);
    const auto judged = [&](std::size_t n) { return json_text(text_of(n), 0, &record.inside(n)); };
    // One JSON document is judged as JSON whole.
    if (document && !record.reached(0)) return judged(0);
    const auto stand_ins = jsons.empty() ? std::nullopt : StandIns::for_text(s);
    // A text that uses every block of stand-ins is judged as free text whole: its JSON texts may
    // lose their form; what the rules of record took stays taken.
    if (!stand_ins) {
        return free_text(record.changed() ? record.kept_text() : std::move(valid), {});
    }
    // The free text as one text, each JSON text no match reached standing in as one word.
    std::vector<std::size_t> numbers;
    std::vector<std::string_view> texts;
    std::string free;
    free.reserve(s.size());
    record.walk([&](std::string_view part) { free += part; },
                [&](std::size_t n) {
                    numbers.push_back(n);
                    texts.push_back(text_of(n));
                    stand_ins->append(free, texts.size() - 1, texts.back());
                });
    free = free_text(std::move(free), stand_ins->opening());
    // Each stand-in left gives way to its JSON text, judged as JSON; one that a further rule or a
    // pair took took its JSON text with it.
    return stand_ins->replace(free, texts, [&](std::size_t k) { return judged(numbers[k]); });
}

}  // namespace rmm_diagnostic::redaction
