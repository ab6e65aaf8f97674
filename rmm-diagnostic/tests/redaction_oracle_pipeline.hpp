// An oracle for the bundle's redaction of pipeline texts, shared by its property test and a fuzz
// target: texts generated from a source of choices, and what the pipeline's output must then hold.
//
// Pipeline texts: free text (Unicode blanks, carriage returns, line and paragraph separators,
// vertical tabs and form feeds among the words; lines ended by "\n" or "\r\n"), journal lines
// with JSON records behind journalctl's prefix, bare JSON lines, secret labels before JSON texts
// (on the label's line, or with the label at the end of the line before), private-key blocks of
// several kinds (JSON lines inside, text before the first), quoted values left open over lines,
// some of them before JSON texts holding quotes, member names and string values at depth (one
// object of hundreds of names the rules rewrite alike, nesting tens of levels deep), strings
// holding JSON, escapes right after a secret's value, quotes written as escapes around a rule's
// value in a string ("bootstrap_token=\"p w\"", "\u0027", "\u0022"), run-on strings (a rule's
// label and value ending a string with no blank after: arrays and compact objects of many, journal
// records quoting a key's header with no end line), lone surrogate escapes ("\udcff", "\ud800") in
// names and values beside secrets and valid pairs beside them, an empty URL query parameter at a
// line's end before a JSON record, URLs and connection strings, with marker secrets. Besides, in
// strings, what the rules judge otherwise over a string's decoded text than over its raw one:
// logged YAML blocks and header dumps (indented "label: value" lines after "\n", "\r\n" and
// "\u000a" escapes, after a head whose raw match takes the break), JSON members written as text
// ("\"jwt\":\"eyJ…\", \"jwt\":\"MK\""), ASCII letters written as escapes next to labels
// ("\u0042earer MK"), no-break and ideographic spaces after labels, JWTs starting at an escape's
// last hex digit ("\u003eyJb.0.MK", the escape's character now and then a marker of its own
// written only so: "\u00aeyJb.0.MK"), quoted values whose quotes are escapes after a head that
// takes the line break, and one-character values after each label (also in free text, and on the
// next line); strings holding JSON texts whose first members are a JWT or a rule's value before
// "jwt", "jwt_token" or another secret member, and members that the outer string writes with
// escapes of its own (lone surrogates, letters, a JWT's first letter ending one); strings holding
// JSON texts that a match runs out of one of their strings in (a label and its value ending an
// inner string, the next member right after it), with secret members before and after the cut and
// holding the object the match runs out of a string in, and members after a blank whose secrets
// the inner text writes with escapes of its own ("\u0042earer MK", "x\npassword: MK",
// "bootstrap_token=\"MK MK\""); and JSON texts two strings deep, their escapes doubled, holding
// the same. A one-character value is a character the case writes nowhere else (a marker of its
// own). Besides, in strings, labels whose rule writes them again before a value the rule takes
// over the raw text and not over the decoded one ("Bearer \u0020" ending a string,
// "X-Amz-Credential=\u0027"), each spelled in mixed case as nothing else in the case is. And
// records whose message is a JSON text a serializer wrote (one string deep, or two with every
// escape doubled) holding a multi-line config text whose secret value ("\n  pAsSwOrD: …") it
// wrote with escapes as real serializers do: letters outside ASCII as "\uXXXX", astral ones as
// surrogate pairs, "&", "<" and ">" as "\u0026", "\u003c" and "\u003e", "/" as "\/", the hex
// digits in either case; beside it a token whose match runs out of another string of that text
// ("Bearer x" ending a member before the secret's or after it) or of the secret's own, now and
// then none. Their labels are spelled as nothing else in the case is, their letters outside ASCII
// are written nowhere else and the last units of their escapes by no other escape; they draw from
// a source of choices of their own, so that the other classes' texts stay as they were. The JSON
// texts are exactly those the pipeline reads as JSON: the whole text when it is one object or
// array, otherwise each "\n" line's from one of its first four opening brackets of the kind that
// ends the line; a lone surrogate escape is a string character there like any other, kept as
// written.
//
// What must be gone is told by a model: the redaction rules of record, written here as they are
// given (not taken from the pipeline's own table), the agent's rule for private-key blocks first,
// each run in turn over the whole raw text, every match from the start to the end, leftmost
// first. JSON escapes are plain characters to them ("\n" in a string is a backslash and an "n").
// Each byte of the text remembers the JSON text and the JSON string it came from (what a rule
// writes, those of its match's start), and that is the model's only regard for JSON over the raw
// text: a match that starts inside a string ends with that string (the rule is matched again from
// that start over the text cut where the string ends, "\z" there; where it no longer matches, the
// scan goes on a byte later). A match that starts outside a JSON text and runs into one ends where
// it ends. Besides, in each JSON text that no match entered or left, every string (names and
// values) is judged on its own as the agent judges it: its decoded text (escapes as the characters
// they stand for, a lone surrogate escape kept as written) behind one sentinel character that is
// neither a line break nor a word's (so that its start is no line's start), each rule in turn over
// the whole of it, every match leftmost first; where the agent reads such a decoded text as a JSON
// text of its own (to its depth of JSON in strings), each string of that JSON text judged on its
// own alike, whether or not a match began in the string or ran out of one of the inner text's
// strings; and what the rules left of a string a match began in, as they wrote it, decoded and
// judged again the same way (a JSON text in it string by string). Every marker any of these takes
// must be gone from the output, whichever reaches further; so must the markers of what the agent
// hides beyond the rules: a URL's and a connection string's password, the value of a JSON member
// with a secret name (while no match entered or left its JSON text, or, for a JSON text in a
// string, while every match that took any of that string began in it), the value of a pair the
// key set names after a blank in a JSON string ("API_TOKEN=MK") of which no match took anything
// over the raw text or the decoded one, and every marker of a JSON text that is a secret label's
// value (while no match from before the label took a part of it; an empty query parameter at a
// line's end is no label). Every JSON text that no match entered or left stays JSON, with as many
// members at every depth and its plain names as they were; and so does every JSON text that a
// string of it holds under plain names alone, and every one two strings deep that a string of
// such a text holds, while every match that took any of the outer string began in it, writes no
// quote, and took, of the JSON text, characters of one of its strings alone, or lay within the
// value of a member with a secret name (written again as a JSON value; where such a match took
// some of the text's structure, while what the rules left of the string holding it, decoded, is
// JSON); of an escape there, it may take what follows the backslash, and the backslash alone
// while no match took some of that text's structure (nor, two strings deep, of the text holding
// it), no other part. A character goes with the last byte of what stands for it: a match that
// starts inside an escape takes the character (a marker written only as an escape is gone once a
// match took the escape's last byte, and in clear in the output as itself or as that escape), one
// that ends on an escape's backslash leaves it ("X-Amz-Signature=v\"" cut at the quote keeps an
// inner string's closing quote). What a replacement writes again of its match's start is no loss:
// such a label stays in the output where it stands once in a plain value of a JSON text no match
// entered or left, the one match that took any of it began at it, the rules over the decoded string
// and over what the rules of record left of it leave it, and what the matches took of the JSON
// texts the string holds leaves them JSON (label_stays). (A match that runs out of one of the inner
// text's strings elsewhere, or whose replacement writes quotes, may break the inner text: no
// requirement is modelled there.) In a record no match entered or left, a character of a secret
// value a serializer wrote with escapes in a config text that the rules take over the decoded
// text of the string holding it goes with every byte that stands for it: neither it nor its
// escape's tail after the first backslash ("u043f", a surrogate pair's second half) is left in
// the output; and where they take the value whole, only the marker and quoting stand after its
// label, which stays.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_base/text.hpp>

#include "redaction_oracle.hpp"

namespace redaction_oracle {

// --- the rules of record ----------------------------------------------------------------------

// "\s" as Unicode's white space, "\S" as the rest, inside and outside classes.
inline std::string unicode_spaces(std::string_view pattern) {
    static constexpr std::string_view kSpace = R"(\t\n\x{0B}\f\r\x{85}\p{Z})";
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char n = pattern[++i];
            if (n == 's' && in_class) {
                out += kSpace;
            } else if ((n == 's' || n == 'S') && !in_class) {
                out += n == 's' ? "[" : "[^";
                out += kSpace;
                out += ']';
            } else {
                out += c;
                out += n;
            }
            continue;
        }
        if (c == '[' && !in_class) {
            in_class = true;
        } else if (c == ']' && in_class) {
            in_class = false;
        }
        out += c;
    }
    return out;
}

struct Rule {
    std::unique_ptr<RE2> pattern;
    std::string rewrite;  // RE2's form: "\1" for "$1"
};

// The private-key blocks (the agent's own rule), then the nine rules of record, in their order,
// as they are given.
inline const std::vector<Rule>& rules_of_record() {
    static const std::vector<Rule> rules = [] {
        const std::pair<const char*, const char*> table[] = {
            {R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----|\z))re",
             "<REDACTED-PRIVATE-KEY>"},
            {R"re((?i)(bootstrap_token\s*[:=]\s*)(?:"[^"]*"|'[^']*'|\S+))re",
             R"re(\1"<REDACTED>")re"},
            {R"re((?i)((?:Authorization:\s*)?Bearer\s+)\S+)re", R"re(\1<REDACTED>)re"},
            {R"re((?i)(X-API-Key:\s*)\S+)re", R"re(\1<REDACTED>)re"},
            {R"re("(jwt_cache|jwt_token|jwt)"\s*:\s*"[^"]*")re", R"re("\1":"<REDACTED>")re"},
            {R"re((?m)^(\s*)(jwt_cache|jwt_token|jwt)\s*:\s*(?:"[^"]*"|'[^']*'|\S+))re",
             R"re(\1\2: "<REDACTED>")re"},
            {R"re((?im)^(\s*(?:password|passwd|secret)\s*:\s*)(?:"[^"]*"|'[^']*'|\S+))re",
             R"re(\1"<REDACTED>")re"},
            {R"re(S[UAONCX][A-Z2-7]{55,})re", "<REDACTED-NKEY-SEED>"},
            {R"re(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re", "<REDACTED-JWT>"},
            {R"re((?i)(X-Amz-(?:Signature|Credential|Security-Token)=)[^&\s"']+)re",
             R"re(\1<REDACTED>)re"},
        };
        std::vector<Rule> out;
        for (const auto& [pattern, rewrite] : table) {
            RE2::Options options;
            options.set_log_errors(false);
            out.push_back(Rule{std::make_unique<RE2>(unicode_spaces(pattern), options), rewrite});
        }
        return out;
    }();
    return rules;
}

// Where a case's JSON texts stand in its text.
struct JsonText {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string id;      // the record's "rid", or its array's first item
    bool label = false;  // the value of a secret label, whose bytes are [label_from, label_to)
    std::size_t label_from = 0;
    std::size_t label_to = 0;
    // The markers written in it: markers.all()[markers_from, markers_to).
    std::size_t markers_from = 0;
    std::size_t markers_to = 0;
};

// A marker the agent hides beyond the rules of record, and what it is.
struct Promise {
    enum class Kind {
        UrlPassword,         // "https://u:MK@h…", "redis://:MK@cache…"
        ConnectionPassword,  // "…;Password=MK;…"
        SecretMember,        // in the value of a member with a secret name, of the JSON text `json`
        SecretMemberInString,  // the same in a JSON text written in a string: its bytes [from, to)
        LabelValue,            // in the JSON text `json`, a secret label's value
        KeySetPair,  // free text's "smtp_pass: MK", "API_TOKEN=MK": its name at [from, to)
    };
    std::string marker;
    Kind kind = Kind::UrlPassword;
    std::size_t json = 0;
    std::size_t from = 0;
    std::size_t to = 0;
};

inline const char* promised_as(Promise::Kind kind) {
    switch (kind) {
        case Promise::Kind::UrlPassword:
            return "a URL's password";
        case Promise::Kind::ConnectionPassword:
            return "a connection string's password";
        case Promise::Kind::SecretMember:
            return "in a secret member's value";
        case Promise::Kind::SecretMemberInString:
            return "in a secret member's value, of JSON in a string";
        case Promise::Kind::KeySetPair:
            return "a pair the key set names";
        default:
            return "in a secret label's value";
    }
}

// A text with, for each byte, the JSON text, the JSON string body and the secret label it lies in
// (-1: none), and where in the case's text it came from.
struct Annotated {
    std::string s;
    std::vector<int> json;
    std::vector<int> body;
    std::vector<int> label;
    std::vector<std::size_t> at;

    // The bytes [from, to) of `a`, appended.
    void append(const Annotated& a, std::size_t from, std::size_t to) {
        s.append(a.s, from, to - from);
        json.insert(json.end(), a.json.begin() + static_cast<long>(from),
                    a.json.begin() + static_cast<long>(to));
        body.insert(body.end(), a.body.begin() + static_cast<long>(from),
                    a.body.begin() + static_cast<long>(to));
        label.insert(label.end(), a.label.begin() + static_cast<long>(from),
                     a.label.begin() + static_cast<long>(to));
        at.insert(at.end(), a.at.begin() + static_cast<long>(from),
                  a.at.begin() + static_cast<long>(to));
    }

    // `written`, its bytes remembering what the byte `start` of `a` does.
    void append_written(const Annotated& a, std::size_t start, const std::string& written) {
        s += written;
        json.insert(json.end(), written.size(), a.json[start]);
        body.insert(body.end(), written.size(), a.body[start]);
        label.insert(label.end(), written.size(), a.label[start]);
        at.insert(at.end(), written.size(), a.at[start]);
    }
};

// The string bodies (names and values, between their quotes) of a JSON text of `text`, each as
// [from, to).
inline std::vector<std::pair<std::size_t, std::size_t>> string_bodies(std::string_view text,
                                                                      const JsonText& json) {
    std::vector<std::pair<std::size_t, std::size_t>> bodies;
    for (std::size_t i = json.from; i < json.to; ++i) {
        if (text[i] != '"') continue;
        std::size_t k = i + 1;
        for (; k < json.to && text[k] != '"'; ++k)
            if (text[k] == '\\') ++k;
        bodies.emplace_back(i + 1, std::min(k, json.to));
        i = k;
    }
    return bodies;
}

// The same for the whole of `json`, one JSON text.
inline std::vector<std::pair<std::size_t, std::size_t>> string_bodies(std::string_view json) {
    JsonText whole;
    whole.to = json.size();
    return string_bodies(json, whole);
}

inline Annotated annotate(const std::string& text, const std::vector<JsonText>& jsons) {
    const std::size_t n = text.size();
    Annotated a{text, std::vector<int>(n, -1), std::vector<int>(n, -1), std::vector<int>(n, -1),
                std::vector<std::size_t>(n)};
    for (std::size_t i = 0; i < n; ++i) a.at[i] = i;
    int bodies = 0;
    for (std::size_t j = 0; j < jsons.size(); ++j) {
        const JsonText& json = jsons[j];
        if (json.label)
            for (std::size_t i = json.label_from; i < json.label_to; ++i)
                a.label[i] = static_cast<int>(j);
        for (std::size_t i = json.from; i < json.to; ++i) a.json[i] = static_cast<int>(j);
        for (const auto& [from, to] : string_bodies(text, json)) {
            for (std::size_t b = from; b < to; ++b) a.body[b] = bodies;
            ++bodies;
        }
    }
    return a;
}

// The text after the model, and what its matches took.
struct Modelled {
    std::string text;
    std::set<int> reached;       // the JSON texts a match entered or left
    std::vector<bool> touched;   // the case's bytes a match took
    std::set<int> labels_taken;  // labels a match from before them took a part of
    // For each of the case's bytes a match took: the rule (0: private-key blocks, then the nine)
    // and where its match began.
    std::vector<int> rule;
    std::vector<std::size_t> match_from;
    // Each match: its rule, the case's byte it began at, and the first and last of the case's
    // bytes it took (what a rule wrote counts as the byte its own match began at); `kept`, the
    // bytes of its start that its replacement writes again (a label).
    struct Match {
        int rule = 0;
        std::size_t start = 0;
        std::size_t first = 0;
        std::size_t last = 0;
        std::size_t kept = 0;
    };
    std::vector<Match> matches;
    // What the rules left of each JSON string body a match began in, as they wrote it: by where the
    // body begins in the case's text.
    std::map<std::size_t, std::string> left;
};

// The rules of record over the whole raw text, each in turn, every match from start to end; a
// match that starts inside a JSON string's body ends with that body.
inline Modelled run_rules(const std::string& text, const std::vector<JsonText>& jsons) {
    Modelled out;
    out.touched.assign(text.size(), false);
    out.rule.assign(text.size(), -1);
    out.match_from.assign(text.size(), 0);
    Annotated a = annotate(text, jsons);
    std::set<int> changed;  // the bodies a match began in
    int index = -1;
    for (const Rule& rule : rules_of_record()) {
        ++index;
        const int groups = 1 + RE2::MaxSubmatch(rule.rewrite);
        std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
        Annotated next;
        std::size_t copied = 0;
        std::size_t pos = 0;
        const re2::StringPiece whole(a.s);
        while (pos < a.s.size() &&
               rule.pattern->Match(whole, pos, a.s.size(), RE2::UNANCHORED, m.data(), groups)) {
            const auto start = static_cast<std::size_t>(m[0].data() - a.s.data());
            std::size_t end = start + m[0].size();
            const int body = a.body[start];
            if (body >= 0) {
                changed.insert(body);
                std::size_t body_end = start;
                while (body_end < a.s.size() && a.body[body_end] == body) ++body_end;
                // Matched again over the text that ends with the body: "\z" is the body's end.
                if (end > body_end) {
                    const re2::StringPiece cut(a.s.data(), body_end);
                    if (!rule.pattern->Match(cut, start, body_end, RE2::ANCHOR_START, m.data(),
                                             groups)) {
                        pos = start + 1;
                        continue;
                    }
                    end = start + m[0].size();
                }
            }
            if (end == start) {
                pos = start + 1;
                continue;
            }
            // Blanks alone before a label: the label's own rule, from the line's start.
            bool blanks = true;
            Modelled::Match match{index, a.at[start], a.at[start], a.at[start]};
            for (std::size_t i = start; i < end; ++i) {
                match.first = std::min(match.first, a.at[i]);
                match.last = std::max(match.last, a.at[i]);
                out.touched[a.at[i]] = true;
                if (out.rule[a.at[i]] < 0) {
                    out.rule[a.at[i]] = index;
                    out.match_from[a.at[i]] = a.at[start];
                }
                if (a.json[i] != a.json[start]) {
                    if (a.json[i] >= 0) out.reached.insert(a.json[i]);
                    if (a.json[start] >= 0) out.reached.insert(a.json[start]);
                }
                const bool label_starts =
                    a.label[i] >= 0 && (i == start || a.label[i - 1] != a.label[i]);
                if (label_starts && !blanks &&
                    a.at[start] < jsons[static_cast<std::size_t>(a.label[i])].label_from)
                    out.labels_taken.insert(a.label[i]);
                blanks = blanks &&
                         std::string_view(" \t\n\r\v\f").find(a.s[i]) != std::string_view::npos;
            }
            next.append(a, copied, start);
            std::string written;
            rule.pattern->Rewrite(&written, rule.rewrite, m.data(), groups);
            while (match.kept < written.size() && start + match.kept < end &&
                   written[match.kept] == a.s[start + match.kept])
                ++match.kept;
            out.matches.push_back(match);
            next.append_written(a, start, written);
            copied = end;
            pos = end;
        }
        next.append(a, copied, a.s.size());
        a = std::move(next);
    }
    std::vector<std::size_t> body_from;  // where each body begins, in annotate()'s order
    for (const JsonText& json : jsons)
        for (const auto& body : string_bodies(text, json)) body_from.push_back(body.first);
    for (std::size_t i = 0; i < a.s.size(); ++i)
        if (changed.count(a.body[i]) != 0)
            out.left[body_from[static_cast<std::size_t>(a.body[i])]] += a.s[i];
    out.text = std::move(a.s);
    return out;
}

// The value of the four hex digits at `at`; none when they are not four hex digits.
inline std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        v *= 16;
        if (c >= '0' && c <= '9')
            v += static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v += static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v += static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return v;
}

inline bool is_surrogate(unsigned u) {
    return u >= 0xD800 && u <= 0xDFFF;
}

// Whether "\uXXXX" at `at` is a high surrogate escape followed by a low one: a valid pair.
inline bool surrogate_pair_at(std::string_view s, std::size_t at) {
    const auto high = hex4(s, at + 2);
    if (!high || *high < 0xD800 || *high > 0xDBFF) return false;
    if (at + 7 >= s.size() || s[at + 6] != '\\' || s[at + 7] != 'u') return false;
    const auto low = hex4(s, at + 8);
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
}

// A JSON string's body as the characters its escapes stand for, in UTF-8; a lone surrogate escape
// (and any broken one) kept as written. With `at`: for each byte of the body (and its end), where
// the character it belongs to begins in the decoded text.
inline std::string json_decoded(std::string_view body, std::vector<std::size_t>* at = nullptr) {
    std::string out;
    if (at != nullptr) at->assign(body.size() + 1, 0);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const std::size_t from = i;
        const std::size_t begins = out.size();
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
        } else if (const std::string_view simple = "\"\\/bfnrt";
                   simple.find(body[i + 1]) != std::string_view::npos) {
            out += std::string_view("\"\\/\b\f\n\r\t")[simple.find(body[i + 1])];
            ++i;
        } else if (const auto u = body[i + 1] == 'u' ? hex4(body, i + 2) : std::nullopt; !u) {
            out += body[i];
        } else if (surrogate_pair_at(body, i)) {
            rmm_base::text::append_utf8(out, static_cast<char32_t>(0x10000 + ((*u - 0xD800) << 10) +
                                                                   (*hex4(body, i + 8) - 0xDC00)));
            i += 11;
        } else if (is_surrogate(*u)) {
            out.append(body, i, 6);
            i += 5;
        } else {
            rmm_base::text::append_utf8(out, static_cast<char32_t>(*u));
            i += 5;
        }
        if (at != nullptr)
            for (std::size_t k = from; k <= i; ++k) (*at)[k] = begins;
    }
    if (at != nullptr) at->back() = out.size();
    return out;
}

// The rules of record over the decoded text of one JSON string, as the agent judges a string:
// behind a sentinel that is neither a line break nor a word's character (its start is no line's
// start), each rule in turn over the whole text, every match leftmost first. What is left, the
// sentinel aside.
inline std::string rules_over_string(std::string_view decoded) {
    std::string s = "\x01";
    s += decoded;
    for (const Rule& rule : rules_of_record()) {
        const int groups = 1 + RE2::MaxSubmatch(rule.rewrite);
        std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
        const re2::StringPiece whole(s);
        std::string next(1, s[0]);
        std::size_t copied = 1;
        std::size_t pos = 1;
        while (pos < s.size() &&
               rule.pattern->Match(whole, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) {
            const auto start = static_cast<std::size_t>(m[0].data() - s.data());
            const std::size_t end = start + m[0].size();
            if (end == start) {
                pos = start + 1;
                continue;
            }
            next.append(s, copied, start - copied);
            rule.pattern->Rewrite(&next, rule.rewrite, m.data(), groups);
            copied = end;
            pos = end;
        }
        if (copied == 1) continue;
        next.append(s, copied);
        s = std::move(next);
    }
    return s.substr(1);
}

// --- JSON texts as the pipeline reads them ----------------------------------------------------

// A JSON text as the strict reader takes it: a copy in which each lone surrogate escape of its
// strings ("\udcff", or a "\ud800" that no low one follows) has its four hex digits made "fffd", a
// character that is no surrogate, its length and offsets as they were. JSON's grammar takes any
// "\uXXXX"; what the strict reader refuses otherwise (a number such as 1e999) stays refused.
inline std::string readable(std::string_view text) {
    std::string out(text);
    bool in_string = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '"') {
            in_string = !in_string;
            continue;
        }
        if (!in_string || c != '\\') continue;
        if (i + 1 < out.size() && out[i + 1] == 'u' && hex4(out, i + 2)) {
            if (surrogate_pair_at(out, i)) {
                i += 11;
                continue;
            }
            if (is_surrogate(*hex4(out, i + 2))) out.replace(i + 2, 4, "fffd");
            i += 5;
            continue;
        }
        ++i;  // the escaped character
    }
    return out;
}

inline bool json_accepts(std::string_view text) {
    return nlohmann::json::accept(readable(text));
}

// The JSON texts of a text that hold a string: the whole text when it is one object or array
// (blanks around it aside); otherwise each "\n" line's, from one of its first four opening
// brackets of the kind that ends the line (blanks, tabs and a carriage return after it aside),
// when what stands there is JSON, a lone surrogate escape a string character in it. Each as
// [from, to).
inline std::vector<std::pair<std::size_t, std::size_t>> json_texts_read(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<std::pair<std::size_t, std::size_t>> found;
    std::size_t first = 0;
    while (first < text.size() && blank(text[first])) ++first;
    if (first < text.size() && (text[first] == '{' || text[first] == '[') && json_accepts(text)) {
        std::size_t last = text.size();
        while (last > first && blank(text[last - 1])) --last;
        if (text.find('"', first) < last) found.emplace_back(first, last);
        return found;
    }
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t next = end + 1;
        while (end > start &&
               (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
            --end;
        if (end > start && (text[end - 1] == '}' || text[end - 1] == ']')) {
            const char opening = text[end - 1] == '}' ? '{' : '[';
            std::size_t from = text.find(opening, start);
            for (int tried = 0; from < end && tried < 4; ++tried) {
                if (json_accepts(std::string_view(text).substr(from, end - from))) {
                    if (text.find('"', from) < end) found.emplace_back(from, end);
                    break;
                }
                from = text.find(opening, from + 1);
            }
        }
        start = next;
    }
    return found;
}

// --- pipeline texts ---------------------------------------------------------------------------

inline const std::string kPrefix = "2026-12-17T10:00:00+0000 host veltrane-agent-server[42]: ";

// Member names that no rule and no secret key takes: they stay as written.
inline const std::vector<std::string> kPlainNames = {"event", "msg",   "fields", "target", "level",
                                                     "count", "items", "host",   "unit",   "data"};

// Member names the agent's key set calls secret.
inline const std::vector<std::string> kSecretNames = {
    "jwt",   "jwt_token",  "jwt_cache", "password",  "passwd",
    "token", "session_id", "api_key",   "smtp_pass", "client_secret"};

// A string holding a JSON text: its body's bytes [from, to), the "rid" the JSON text begins with,
// and whether a member name other than a plain one stands on its path (its value may go whole).
struct InString {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string id;
    bool guarded = false;
    // The string holding JSON whose JSON text holds this string (its bytes then not told), two
    // strings deep; none (-1) for a string of a JSON text of the case's text.
    int within = -1;
};

struct PipelineCase {
    std::string text;
    std::vector<JsonText> jsons;
    Markers markers;
    std::vector<Promise> promises;
    std::vector<InString> in_strings;
    // The markers that are one character the text writes only as a "\uXXXX" escape (in a string,
    // or in the text of a string held in one), by that escape: the character goes with the
    // escape's last byte.
    std::map<std::string, std::string> escaped;
    // Labels of rules whose replacement writes the label again, each spelled as nothing else in
    // the text is, written in a string before a value the rule takes over the raw text and not
    // over the decoded one.
    std::vector<std::string> kept_labels;
    // Secret values a serializer wrote with escapes, in a multi-line config text held in a string
    // of a JSON text that a string of a record holds (one string deep or two).
    struct EscapedSecret {
        std::size_t json = 0;  // the record: the case's JSON text holding it
        std::string label;     // as written, its colon and blank included: "pAsSwOrD: "
        std::string text;      // the decoded text of the string holding it
        // Its characters that the case writes nowhere else (markers, each in `escaped` too), and
        // what stands for each after its escape's first backslash and that no other escape of the
        // case writes: "u043f", a surrogate pair's second half.
        std::vector<std::pair<std::string, std::string>> chars;
    };
    std::vector<EscapedSecret> escaped_secrets;
};

class TextGenerator {
  public:
    // The records of escaped secret values draw from `apart` (the rest from `c`), so that they
    // leave the other classes' choices as they were.
    TextGenerator(Choices& c, PipelineCase& out, Choices& apart) : c_(c), a_(apart), out_(out) {}

    void text() {
        const std::size_t lines = 1 + c_.below(10);
        for (std::size_t i = 0; i < lines; ++i) line(i + 1 == lines);
        if (!label_pending_ && !block_open_ && a_.one_in(3)) escaped_secret_record();
    }

  private:
    std::string& t() { return out_.text; }

    // A blank: mostly a space, sometimes another of Unicode's (JSON strings may hold each).
    std::string blank() {
        static const std::vector<std::string> blanks = {
            " ", " ", " ", " ", "\t", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80"};
        return c_.pick(blanks);
    }

    // What stands between words of free text: a blank, or a carriage return, a line or
    // paragraph separator, a next-line character, a vertical tab or a form feed, none of which
    // ends a line for the pipeline.
    std::string separator() {
        static const std::vector<std::string> separators = {
            "\r", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\v", "\f"};
        return c_.one_in(4) ? c_.pick(separators) : blank();
    }

    std::string line_end() { return c_.one_in(4) ? "\r\n" : "\n"; }

    std::string seed() {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        std::string s = "S";
        s += "UAONCX"[c_.below(6)];
        for (int i = 0; i < 56; ++i) s += alphabet[c_.below(alphabet.size())];
        return out_.markers.add(s);
    }

    std::string jwt() {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
        std::string s = "eyJ";
        for (int part = 0; part < 3; ++part) {
            if (part > 0) s += '.';
            const std::size_t n = 4 + c_.below(12);
            for (std::size_t i = 0; i < n; ++i) s += alphabet[c_.below(alphabet.size())];
        }
        return out_.markers.add(s);
    }

    // A marker the agent hides whatever stands around it.
    std::string promised(Promise::Kind kind) {
        const std::string m = out_.markers.make();
        out_.promises.push_back(Promise{m, kind});
        return m;
    }

    // A word spelled in mixed case.
    std::string mixed_case(std::string word) {
        for (char& ch : word)
            if (ch >= 'a' && ch <= 'z' && c_.one_in(2)) ch = static_cast<char>(ch - 'a' + 'A');
        return word;
    }

    // A secret in one of the forms the rules of record take (or the agent's own), with its
    // marker. `line_start`: the form may stand at a line's start. (One choice a statement: the
    // operands of "+" are evaluated in no fixed order, and the texts must not depend on the
    // compiler.)
    std::string secret_form(bool line_start) {
        const std::size_t form = c_.below(line_start ? 28 : 21);
        std::string b;  // a blank, for the forms that take one
        if (form == 0 || form == 3 || form == 5 || form == 21 || form == 24) b = blank();
        const std::string m = form == 7 || form == 8 || (form >= 13 && form <= 15)
                                  ? std::string()
                                  : out_.markers.make();
        // A second marker, for the forms that take two.
        const auto m2 = [this] { return out_.markers.make(); };
        switch (form) {
            case 0:
                return "bootstrap_token:" + b + m;
            case 1:
                return "BOOTSTRAP_TOKEN=" + m;
            case 2:
                return "bootstrap_token = '" + m + " " + m2() + "'";
            case 3:
                return "Authorization: Bearer" + b + m;
            case 4:
                return "bearer " + m;
            case 5:
                return "X-API-Key:" + b + m;
            case 6:
                return "\"jwt_token\": \"" + m + "\"";
            case 7:
                return seed();
            case 8:
                return jwt();
            case 9:
                return "https://b.s3.example.com/k?X-Amz-Signature=" + m + "&x=1";
            case 10:
                return "x-amz-credential=" + m;
            case 11:
                if (in_free_text_) out_.promises.push_back(Promise{m, Promise::Kind::KeySetPair});
                return "smtp_pass: " + m;
            case 12:
                if (in_free_text_) out_.promises.push_back(Promise{m, Promise::Kind::KeySetPair});
                return "API_TOKEN=" + m;
            case 13:
                return "Server=db;User Id=u;Password=" +
                       promised(Promise::Kind::ConnectionPassword) + ";Database=x";
            case 14:
                return "https://u:" + promised(Promise::Kind::UrlPassword) + "@h.example.com/x";
            case 15:
                return "redis://:" + promised(Promise::Kind::UrlPassword) + "@cache:6379/0";
            case 16:
                return "Authorization:\tBearer " + m;
            case 17:
                return "X-API-KEY: " + m;
            case 18:
                return "s3://b/k?X-Amz-Security-Token=" + m;
            case 19:
                return "\"jwt_cache\":\"" + m + "\"";
            case 20: {
                const std::string label = mixed_case("bootstrap_token");
                return label + "=\"" + m + " " + m2() + "\"";
            }
            case 21:
                return "password:" + b + m;
            case 22:
                return "  Secret: \"" + m + " " + m2() + "\"";
            case 23:
                return "passwd: " + m;
            case 24:
                return "jwt_cache:" + b + m;
            case 25:
                return "\tjwt_token : '" + m + " " + m2() + "'";
            case 26:
                return "secret: '" + m + "'";
            default:
                return "jwt: " + m;
        }
    }

    // A word of prose: plain, a marker that is no secret, or one with a character outside ASCII.
    std::string word() {
        static const std::vector<std::string> words = {
            "ok",  "failed:", "retrying", "host", "caf\xC3\xA9", "=",
            "x=1", "{",       "note:",    "it's", "[3]",         "\xE6\x97\xA5\xE6\x9C\xAC",
            "a,b", "path/to"};
        if (c_.one_in(4)) return out_.markers.make();
        return c_.pick(words);
    }

    void line(bool last) {
        std::size_t kind = c_.below(17);
        // A label left at a line's end takes the next word, blank lines between: no secret label
        // of a JSON text there.
        const bool pending = label_pending_;
        if (pending && (kind == 5 || kind == 9)) kind = 2;
        label_pending_ = false;
        const std::size_t before = t().size();
        switch (kind) {
            case 0:
            case 1:
            case 11:
                free_line();
                break;
            case 2:
            case 3:
                json_line(true);
                break;
            case 4:
                json_line(false);
                break;
            case 5:
                labelled_json();
                break;
            case 6:
                key_block(last);
                break;
            case 7:
                open_quote();
                break;
            case 9:
                label_then_json();
                break;
            case 10:
                quote_before_json();
                break;
            case 12:
                run_on();
                break;
            case 13:
                query_then_json();
                break;
            case 14:
                surrogate_record();
                break;
            case 15:
            case 16:
                logged_record();
                break;
            default:
                // An empty line, or in its place (no label pending) a record holding an escaped
                // secret value.
                if (!pending && !a_.one_in(4))
                    escaped_secret_record();
                else
                    t() += "\n";
                break;
        }
        if (pending && t().size() == before + 1) label_pending_ = true;
    }

    // Run-on strings, many in one text: a rule's label and its value end each string with no
    // blank after (an array of "X-API-Key:…", a compact object of "bootstrap_token=…", journal
    // records quoting a key's header with no end line, an array of such headers), some of them
    // a label alone.
    void run_on() {
        static const std::vector<std::string> headers = {"-----BEGIN RSA PRIVATE KEY-----",
                                                         "-----BEGIN PRIVATE KEY-----",
                                                         "-----BEGIN EC PRIVATE KEY-----"};
        const std::size_t shape = c_.below(4);
        const std::size_t n = 2 + c_.below(12);
        if (shape == 0) {
            // A retry loop's records, each behind journalctl's prefix.
            for (std::size_t i = 0; i < n; ++i) {
                t() += kPrefix;
                JsonText json = open_json(nullptr);
                t() +=
                    "{\"rid\":\"" + json.id + "\",\"level\":\"warn\",\"msg\":\"key file rejected: ";
                t() += c_.pick(headers);
                if (c_.one_in(2)) t() += "\\nMII" + out_.markers.make();
                t() += "\",\"attempt\":" + std::to_string(i) + "}";
                close_json(std::move(json));
            }
            return;
        }
        static const std::vector<std::string> labels = {
            "X-API-Key:", "x-api-key:", "X-API-Key: ", "Bearer ", "Authorization: Bearer "};
        static const std::vector<std::string> assignments = {
            "bootstrap_token=", "BOOTSTRAP_TOKEN:", "bootstrap_token: "};
        if (c_.one_in(2)) t() += kPrefix;
        JsonText json = open_json(nullptr);
        t() += shape == 1 ? "{\"rid\":\"" + json.id + "\"" : "[\"" + json.id + "\"";
        for (std::size_t i = 0; i < n; ++i) {
            t() += ",";
            if (shape == 1) t() += "\"k" + std::to_string(i) + "\":";
            t() += "\"";
            if (shape == 3) {
                t() += c_.pick(headers);
            } else {
                t() += c_.pick(shape == 1 ? assignments : labels);
            }
            if (!c_.one_in(5))
                t() += shape == 3 ? "MII" + out_.markers.make() : out_.markers.make();
            t() += "\"";
        }
        t() += shape == 1 ? "}" : "]";
        close_json(std::move(json));
    }

    // A URL whose last query parameter, named by the key set, is empty at the line's end, then a
    // JSON record alone on the next line (an empty line between, now and then): no label, its
    // value ends with its line.
    void query_then_json() {
        static const std::vector<std::string> words = {"POST", "webhook", "callback to", "GET"};
        static const std::vector<std::string> urls = {
            "https://cb.example/hook?token=",         "https://cb.example/hook?x=1&api_key=",
            "http://h.example/cb?client_secret=",     "https://cb.example/a?access_token=",
            "https://cb.example/hook?id=7&password=", "https://cb.example/hook?session_id="};
        if (c_.one_in(3)) t() += kPrefix;
        t() += c_.pick(words);
        t() += " ";
        t() += c_.pick(urls);
        t() += line_end();
        if (c_.one_in(4)) t() += line_end();
        json_line(false);
    }

    // A record holding lone surrogate escapes, in names and values, beside secrets (in its other
    // members and in the same string), valid pairs among them.
    void surrogate_record() {
        if (c_.one_in(2)) t() += kPrefix;
        JsonText json = open_json(nullptr);
        t() += "{\"rid\":\"" + json.id + "\"";
        std::set<std::string> names = {"rid"};
        const std::size_t n = 2 + c_.below(3);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t kind = c_.below(4);
            std::string name;
            if (kind == 0) {
                name = surrogate();
            } else if (kind == 1) {
                name = c_.pick(kSecretNames);
            } else {
                name = c_.pick(kPlainNames);
            }
            if (!names.insert(name).second) continue;
            t() += ",\"" + name + "\":";
            const std::size_t first_marker = out_.markers.all().size();
            std::string v;
            switch (c_.below(4)) {
                case 0:
                    v = escaped(secret_form(false));
                    break;
                case 1:
                    v = surrogate();
                    break;
                case 2:
                    v = surrogate();
                    v += " ";
                    v += escaped(secret_form(false));
                    break;
                default:
                    v = escaped(secret_form(false));
                    v += " ";
                    v += surrogate();
                    break;
            }
            t() += "\"" + v + "\"";
            if (kind == 1) secret_value(first_marker);
        }
        t() += "}";
        close_json(std::move(json));
    }

    // A lone surrogate escape as JSON writes it (a file name's undecodable byte, half a pair, a
    // low one before a high one), or a valid pair.
    std::string surrogate() {
        static const std::vector<std::string> forms = {
            "\\udcff",          "\\ud800",        "/var/log/caf\\udce9.log",
            "x\\udbffy",        "\\udc00\\ud800", "\\ud800\\u0041",
            "\\ud83d",          "\\ude00",        "\\ud83d\\ude00",
            "caf\\u00e9\\udce9"};
        return c_.pick(forms);
    }

    // A rule's value between quotes written as escapes ("bootstrap_token=\\"p w\\"",
    // "bootstrap_token: \\u0027p w\\u0027 x"; a label at a line's start after an escaped line
    // break): over the raw text the value is its first word, decoded the quotes hold it whole.
    std::string escaped_quotes() {
        static const std::vector<std::string> labels = {
            "bootstrap_token=", "bootstrap_token: ", "BOOTSTRAP_TOKEN = ", "Bootstrap_Token:",
            "\\npassword: ",    "\\n  secret: ",     "\\njwt_token: ",     "\\njwt: "};
        static const std::vector<std::string> quotes = {"\\\"", "\\u0022", "\\u0027"};
        static const std::vector<std::string> blanks = {" ", " ", "\\t", "\\u0020", "\xC2\xA0"};
        std::string s = c_.pick(labels);
        const std::string& open = c_.pick(quotes);
        s += open;
        s += out_.markers.make();
        s += c_.pick(blanks);
        s += out_.markers.make();
        // The closing quote as it opened, or the same character written otherwise.
        if (c_.one_in(3)) {
            s += open == "\\u0027" ? "'" : (open == "\\u0022" ? "\\\"" : "\\u0022");
        } else {
            s += open;
        }
        if (c_.one_in(2)) s += " x";
        return s;
    }

    // A secret form in free text; a pair the key set names is promised while no match of the
    // rules took a part of its name (a label at the end of the line before takes it as its value).
    void free_form(bool line_start) {
        const std::size_t promised = out_.promises.size();
        const std::size_t at = t().size();
        t() += secret_form(line_start);
        for (std::size_t p = promised; p < out_.promises.size(); ++p) {
            Promise& pair = out_.promises[p];
            if (pair.kind != Promise::Kind::KeySetPair) continue;
            pair.from = at;
            pair.to = t().find(pair.marker, at);
        }
    }

    void free_line() {
        if (c_.one_in(3)) t() += kPrefix;
        const bool at_start = c_.one_in(2);
        in_free_text_ = true;
        if (at_start) free_form(true);
        const std::size_t words = c_.below(5);
        for (std::size_t i = 0; i < words; ++i) {
            if (!t().empty() && t().back() != '\n') t() += separator();
            if (c_.one_in(3))
                free_form(false);
            else if (c_.one_in(8))
                t() += one_char_value(false);
            else
                t() += word();
        }
        in_free_text_ = false;
        // A label at the line's end, its value on the next line (no label of its own there).
        if (c_.one_in(6)) {
            static const std::vector<std::string> labels = {
                " Bearer", " X-API-Key:", " bootstrap_token:", " Authorization:\tBearer"};
            t() += c_.pick(labels);
            label_pending_ = true;
        }
        t() += line_end();
    }

    // A quoted value left open: it closes at the next quote of its kind, whatever stands
    // between.
    void open_quote() {
        static const std::vector<std::string> heads = {
            "password: ", "bootstrap_token: ", "jwt: ",      "passwd:",
            "secret:",    "BOOTSTRAP_TOKEN=",  "jwt_cache: "};
        const char q = c_.one_in(2) ? '"' : '\'';
        t() += c_.pick(heads);
        t() += q + out_.markers.make();
        t() += " " + out_.markers.make() + "\n";
    }

    // A quoted value left open before a JSON text that holds quotes of its kind, then secrets
    // in quotes left open on the lines after.
    void quote_before_json() {
        static const std::vector<std::string> heads = {
            "jwt:",       "secret:",          "password: ",        "passwd:", "jwt_cache: ",
            "  secret: ", "bootstrap_token=", "BOotStrAp_ToKEn: ", "jwt: "};
        static const std::vector<std::string> after = {
            "secret:", "password: ", "jwt: ", "passwd:", "jwt_token:"};
        const char q = c_.one_in(2) ? '"' : '\'';
        t() += c_.pick(heads);
        t() += q;
        if (c_.one_in(3)) t() += "Bearer ";
        quoted_json(q);
        const std::size_t lines = 1 + c_.below(3);
        for (std::size_t i = 0; i < lines; ++i) {
            if (c_.one_in(3)) {
                t() += mixed_case("bootstrap_token");
                t() += c_.one_in(2) ? "=" : ": ";
            } else
                t() += c_.pick(after);
            t() += c_.one_in(2) ? '"' : '\'';
            t() += out_.markers.make();
            if (c_.one_in(3)) t() += " " + out_.markers.make();
            t() += "\n";
        }
    }

    // One JSON text on its own line: a record behind journalctl's prefix, or bare.
    void json_line(bool record) {
        if (record) t() += kPrefix;
        json_at_line_end();
    }

    // A secret label (or one that is none) before a JSON text on its line.
    void labelled_json() {
        static const std::vector<std::string> secret = {
            "bootstrap_token:", "bootstrap_token=", "Authorization: Bearer",
            "Bearer",           "X-API-Key:",       "api_token:",
            "smtp_pass:",       "client_secret=",   "\"password\":",
            "x-amz-signature=", "API_KEY ="};
        static const std::vector<std::string> at_line_start = {"password:", "jwt:", "secret:"};
        static const std::vector<std::string> plain = {"note:", "status=", "event", "\"data\":"};
        const bool prefixed = c_.one_in(2);
        if (prefixed) t() += kPrefix;
        const std::size_t kind = c_.below(prefixed ? 2 : 3);
        Label label;
        label.from = t().size();
        if (kind == 0)
            t() += c_.pick(plain);
        else if (kind == 1)
            t() += c_.pick(secret);
        else
            t() += c_.pick(at_line_start);
        label.to = t().size();
        const bool glued = t().back() == '=' && c_.one_in(2);
        if (!glued) t() += " ";
        if (kind == 0)
            json_at_line_end();
        else
            json_at_line_end(&label);
    }

    // A secret label at a line's end ("\n" or "\r\n"), a JSON text alone on the next line: the
    // label's value.
    void label_then_json() {
        static const std::vector<std::string> labels = {
            "Bearer",          "X-API-Key:", "bootstrap_token:", "Authorization: Bearer",
            "api_token:",      "api_token=", "client_secret:",   "smtp_pass:",
            "BOOTSTRAP_TOKEN="};
        if (c_.one_in(3)) t() += kPrefix;
        Label label;
        label.from = t().size();
        t() += c_.pick(labels);
        label.to = t().size();
        t() += line_end();
        json_at_line_end(&label);
    }

    // A private-key block of one of several kinds, text before it on its line, JSON lines inside
    // it among the key's lines; the last line of a text may leave it open.
    void key_block(bool last) {
        static const std::vector<std::string> kinds = {"RSA ",       "EC ", "OPENSSH ",
                                                       "ENCRYPTED ", "",    "DSA "};
        static const std::vector<std::string> before = {"key: ", "deploy key ", "cert\t"};
        const std::string& kind = c_.pick(kinds);
        if (c_.one_in(3)) t() += c_.one_in(2) ? kPrefix : c_.pick(before);
        t() += "-----BEGIN " + kind + "PRIVATE KEY-----\n";
        const std::size_t lines = 1 + c_.below(4);
        for (std::size_t i = 0; i < lines; ++i) {
            if (c_.one_in(3)) {
                json_line(true);
            } else {
                t() += "MII" + out_.markers.make() + "\n";
            }
        }
        block_open_ = last && c_.one_in(3);
        if (!block_open_)
            t() += "-----END " + (c_.one_in(6) ? c_.pick(kinds) : kind) + "PRIVATE KEY-----\n";
    }

    struct Label {
        std::size_t from = 0;
        std::size_t to = 0;
    };

    // A JSON text begins here: its markers and promises are counted from now.
    JsonText open_json(const Label* label) {
        JsonText json;
        json.from = t().size();
        json.id = "r" + std::to_string(out_.jsons.size()) + "x";
        json.markers_from = out_.markers.all().size();
        if (label != nullptr) {
            json.label = true;
            json.label_from = label->from;
            json.label_to = label->to;
        }
        unscoped_.clear();
        return json;
    }

    // The JSON text ends here, at its line's end (its line's ending drawn from `ending`).
    void close_json(JsonText json) { close_json(std::move(json), c_); }
    void close_json(JsonText json, Choices& ending) {
        json.to = t().size();
        json.markers_to = out_.markers.all().size();
        const std::size_t n = out_.jsons.size();
        for (std::size_t p : unscoped_) out_.promises[p].json = n;
        unscoped_.clear();
        if (json.label)
            for (std::size_t i = json.markers_from; i < json.markers_to; ++i)
                out_.promises.push_back(
                    Promise{out_.markers.all()[i], Promise::Kind::LabelValue, n});
        out_.jsons.push_back(json);
        t() += ending.one_in(6) ? " \r\n" : (ending.one_in(8) ? "\t\n" : "\n");
    }

    void json_at_line_end(const Label* label = nullptr) {
        JsonText json = open_json(label);
        if (c_.one_in(40)) {
            crowd(json.id);
        } else if (c_.one_in(5)) {
            t() += "[\"" + json.id + "\"";
            const std::size_t items = c_.below(3);
            for (std::size_t i = 0; i < items; ++i) {
                t() += ",";
                value(1, false);
            }
            t() += "]";
        } else {
            t() += "{\"rid\":\"" + json.id + "\"";
            std::set<std::string> names = {"rid"};
            members(0, false, names);
            t() += "}";
        }
        close_json(std::move(json));
    }

    // A JSON text at a line's end holding quotes of the kind `q`: empty names and strings, a
    // quote of the other kind, escaped quotes, markers.
    void quoted_json(char q) {
        JsonText json = open_json(nullptr);
        const bool array = c_.one_in(3);
        t() += array ? "[\"" + json.id + "\"" : "{\"rid\":\"" + json.id + "\"";
        std::set<std::string> names = {"rid"};
        const std::size_t items = 1 + c_.below(3);
        for (std::size_t i = 0; i < items; ++i) {
            t() += c_.one_in(3) ? ", " : ",";
            if (!array) {
                std::string name;
                switch (c_.below(3)) {
                    case 0:
                        name = "";
                        break;
                    case 1:
                        name = out_.markers.make();
                        break;
                    default:
                        name = c_.pick(kPlainNames);
                        break;
                }
                if (!names.insert(name).second) name = out_.markers.make();
                t() += "\"" + name + "\":";
                if (c_.one_in(2)) t() += " ";
            }
            // The first item holds a single quote when that is the quote left open.
            switch (i == 0 && q == '\'' ? c_.below(3) : c_.below(7)) {
                case 0:
                    t() += "\"'\"";
                    break;
                case 1:
                    t() += "\"" + out_.markers.make() + "'\"";
                    break;
                case 2:
                    t() += "\"it's " + out_.markers.make() + "\"";
                    break;
                case 3:
                    t() += "\"\"";
                    break;
                case 4:
                    t() += "\"\\\"" + out_.markers.make() + "\"";
                    break;
                case 5:
                    t() += c_.one_in(2) ? "true" : "12";
                    break;
                default:
                    t() += "\"" + out_.markers.make() + "\"";
                    break;
            }
        }
        t() += array ? "]" : "}";
        close_json(std::move(json));
    }

    // An object of hundreds of names the rules rewrite alike ("Bearer …", JWTs, "X-API-Key: …"),
    // among them names written as the rules write theirs.
    void crowd(const std::string& id) {
        t() += "{\"rid\":\"" + id + "\"";
        std::set<std::string> names = {"rid"};
        const std::size_t n = 100 + c_.below(200);
        for (std::size_t k = 0; k < n; ++k) {
            std::string name;
            switch (c_.below(8)) {
                case 0:
                case 1:
                    name = "Bearer " + out_.markers.make();
                    break;
                case 2:
                    name = "Bearer t" + std::to_string(k);
                    break;
                case 3:
                case 4:
                    name = jwt();
                    break;
                case 5:
                    name = "X-API-Key: k" + std::to_string(k);
                    break;
                case 6:
                    name = c_.pick(std::vector<std::string>{"Bearer <REDACTED>", "<REDACTED-JWT>",
                                                            "X-API-Key: <REDACTED>"});
                    break;
                default:
                    name = c_.pick(std::vector<std::string>{"Bearer <REDACTED>", "<REDACTED-JWT>"});
                    name += std::to_string(c_.below(4));
                    break;
            }
            if (!names.insert(name).second) continue;
            t() += ",\"" + name + "\":" + (c_.one_in(3) ? "\"v\"" : std::to_string(k));
        }
        t() += "}";
    }

    // Members of an object, its names so far in `names` (a first member written when they hold
    // more than none); names apart from each other.
    void members(int depth, bool inner, std::set<std::string>& names) {
        const std::size_t n = c_.below(depth == 0 ? 5 : 3);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t kind = c_.below(10);
            std::string name = member_name(kind);
            if (!names.insert(name).second) continue;
            if (names.size() > 1) t() += ",";
            t() += "\"" + name + "\":";
            if (c_.one_in(5)) t() += " ";
            const std::size_t first_marker = out_.markers.all().size();
            const bool plain = kind >= 3;
            if (!plain) ++unplain_;
            value(depth + 1, inner);
            if (!plain) --unplain_;
            if (kind == 0) secret_value(first_marker);
        }
    }

    // The markers from `first_marker` on lie in a secret member's value.
    void secret_value(std::size_t first_marker) {
        for (std::size_t i = first_marker; i < out_.markers.all().size(); ++i) {
            unscoped_.push_back(out_.promises.size());
            out_.promises.push_back(Promise{out_.markers.all()[i], Promise::Kind::SecretMember});
        }
    }

    // A name: mostly plain (kind 3 on); a secret name (0); a name holding a secret (1, 2).
    std::string member_name(std::size_t kind) {
        switch (kind) {
            case 0:
                return c_.pick(kSecretNames);
            case 1:
                return string_text();
            case 2:
                return out_.markers.make();
            default:
                return c_.pick(kPlainNames);
        }
    }

    void value(int depth, bool inner) {
        if (depth <= 2 && c_.one_in(30)) {
            nested(5 + static_cast<int>(c_.below(40)), inner);
            return;
        }
        const std::size_t kind = depth > 3 ? 5 + c_.below(3) : c_.below(9);
        switch (kind) {
            case 0: {
                t() += "{";
                std::set<std::string> names;
                members(depth, inner, names);
                t() += "}";
                break;
            }
            case 1: {
                t() += "[";
                const std::size_t items = c_.below(3);
                for (std::size_t i = 0; i < items; ++i) {
                    if (i > 0) t() += ",";
                    value(depth + 1, inner);
                }
                t() += "]";
                break;
            }
            case 2:
                if (!inner && depth < 3) {
                    json_in_string(depth);
                    break;
                }
                [[fallthrough]];
            case 3:
            case 4:
                t() += "\"" + string_text() + "\"";
                break;
            case 5:
                t() += std::to_string(c_.below(65536));  // two bytes of a fuzzer's input
                break;
            case 6:
                t() += c_.one_in(2) ? "true" : "false";
                break;
            default:
                t() += c_.one_in(2) ? "null" : "\"" + string_text() + "\"";
                break;
        }
    }

    // Objects and arrays `levels` deep, one in the next, a few members beside each. `inner`: in
    // a string holding JSON (no further JSON in its strings).
    void nested(int levels, bool inner) {
        std::string closing;
        for (int level = 0; level < levels; ++level) {
            if (c_.one_in(2)) {
                t() += "{";
                std::set<std::string> names;
                members(4, inner, names);
                // A plain name its members do not use (they use two at most).
                std::size_t k = c_.below(kPlainNames.size());
                while (!names.insert(kPlainNames[k]).second) k = (k + 1) % kPlainNames.size();
                const std::string& name = kPlainNames[k];
                if (names.size() > 1) t() += ",";
                t() += "\"" + name + "\":";
                closing += '}';
            } else {
                t() += "[";
                if (c_.one_in(3)) {
                    value(5, inner);
                    t() += ",";
                }
                closing += ']';
            }
        }
        value(3, inner);
        t().append(closing.rbegin(), closing.rend());
    }

    // A secret's value, a JSON escape right after it, a marker: "Bearer r\nMK".
    std::string escape_after_value() {
        static const std::vector<std::string> labels = {
            "Bearer ",          "Authorization: Bearer ", "X-API-Key: ",
            "X-API-KEY:",       "bootstrap_token=",       "BOOTSTRAP_TOKEN: ",
            "X-Amz-Signature=", "x-amz-credential=",      "X-Amz-Security-Token="};
        static const std::vector<std::string> escapes = {
            "\\n",     "\\t",     "\\r",     "\\f",     "\\u0020", "\\u00a0",
            "\\u2028", "\\u3000", "\\u0085", "\\u000b", "\\u0026", "\\u0027"};
        std::string s = c_.pick(labels);
        s += c_.one_in(2) ? out_.markers.make() : "r";
        s += c_.pick(escapes);
        s += out_.markers.make();
        return s;
    }

    // A string's text as JSON writes it: words, escapes among them, secret forms; each apart from
    // the next by a blank.
    std::string string_text() {
        std::string s;
        const std::size_t n = 1 + c_.below(4);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) s += " ";
            switch (c_.below(13)) {
                case 0:
                    s += "line\\nnext";
                    break;
                case 1:
                    s += "caf\\u00e9 \\\"q\\\" \\\\ \\/";
                    break;
                case 2:
                    s += out_.markers.make();
                    break;
                case 3:
                    s += c_.one_in(2) ? seed() : jwt();
                    break;
                case 4:
                    s += "\\ud83d\\ude00";
                    break;
                case 5:
                    s += c_.pick(std::vector<std::string>{"read creds:", "it's", "ok"});
                    break;
                case 6:
                    s += escaped(secret_form(false));
                    break;
                case 7:
                    s += "-----BEGIN PRIVATE KEY-----\\nMII" + out_.markers.make() + "\\n";
                    if (!c_.one_in(3)) s += "-----END PRIVATE KEY-----";
                    break;
                case 8:
                    s += escape_after_value();
                    break;
                case 9:
                    if (const auto label = kept_label()) {
                        s += *label;
                        break;
                    }
                    s += escaped(secret_form(c_.one_in(2)));
                    break;
                case 10:
                    s += escaped_quotes();
                    break;
                case 11:
                    s += surrogate();
                    break;
                case 12:
                    s += logged_shape();
                    break;
                default:
                    s += escaped(secret_form(c_.one_in(2)));
                    break;
            }
        }
        return s;
    }

    // A string holding a JSON text, as a string writes it. `lead`: members before the others, a
    // JWT or a rule's value before "jwt", "jwt_token" or another secret member. Now and then a
    // member whose value the outer string writes with escapes of its own: a lone surrogate, or an
    // ASCII letter before or in a label.
    void json_in_string(int depth, bool lead = false, int within = -1) {
        const std::size_t pending = unscoped_.size();
        std::string outer;
        std::swap(outer, t());
        const std::size_t index = out_.in_strings.size();
        out_.in_strings.emplace_back();
        const std::string id = "i" + std::to_string(index) + "x";
        t() += "{\"rid\":\"" + id + "\"";
        std::set<std::string> names = {"rid"};
        if (lead) lead_members(names);
        if (c_.one_in(3)) cut_members(names);
        members(depth + 1, true, names);
        if (within < 0) {
            // A member holding a JSON text of its own: two strings deep, its escapes doubled.
            if (c_.one_in(4)) {
                if (const auto name = unused_plain(names)) {
                    t() += ",\"" + *name + "\":";
                    json_in_string(depth + 1, false, static_cast<int>(index));
                }
            }
            if (c_.one_in(4)) outer_escapes(names);
        }
        t() += "}";
        std::string json;
        std::swap(json, t());
        t() = std::move(outer);
        t() += "\"";
        const std::size_t from = t().size();
        t() += within < 0 ? escaped_outer(json) : escaped(json);
        const std::size_t to = t().size();
        t() += "\"";
        out_.in_strings[index] = InString{from, to, id, unplain_ > 0, within};
        // Two strings deep: its secret members are promised with those of the string it stands in.
        if (within >= 0) return;
        // The secret members of the JSON in the string: hidden while no match from outside the
        // string takes any of it.
        for (std::size_t i = pending; i < unscoped_.size(); ++i) {
            Promise& p = out_.promises[unscoped_[i]];
            p.kind = Promise::Kind::SecretMemberInString;
            p.from = from;
            p.to = to;
        }
        unscoped_.resize(pending);
    }

    // Members that a match of the rules of record runs out of: a label and its value end a string,
    // the next member right after it with no blank, so that over the raw text the match takes the
    // string's closing quote and what follows up to the next blank (the inner text's structure
    // cut). Around the cut, secrets that only the inner text read as JSON tells: a secret member
    // before it, after it (its value after a blank) or holding the object the match runs out of a
    // string in, and members after a blank whose secrets the inner text writes with escapes of its
    // own. Sometimes what the match leaves is JSON again ("k\",\"b\":\"c" taken of "c d").
    void cut_members(std::set<std::string>& names) {
        static const std::vector<std::string> labels = {
            "Bearer ",          "Authorization: Bearer ", "X-API-Key: ", "X-API-Key:",
            "bootstrap_token=", "X-Amz-Signature=",       "bearer ",     "x-amz-credential="};
        const auto cut = [this] {
            std::string v = c_.pick(labels);
            v += c_.one_in(2) ? out_.markers.make() : "x";
            return v;
        };
        if (c_.one_in(2)) hidden_member(names);
        if (c_.one_in(3)) {
            // A secret member holding an object, the match running out of one of its strings.
            const std::string& name = c_.pick(kSecretNames);
            if (!names.insert(name).second) return;
            const std::size_t first = out_.markers.all().size();
            t() += ",\"" + name + "\":{\"h\":\"" + cut();
            t() += "\",\"n\":\"a " + out_.markers.make() + "\"}";
            secret_value(first);
        } else {
            const auto name = unused_plain(names);
            if (!name) return;
            t() += ",\"" + *name + "\":\"" + cut() + "\"";
            const std::size_t first = out_.markers.all().size();
            switch (c_.below(3)) {
                case 0:
                    // A plain member whose value holds a blank.
                    if (const auto next = unused_plain(names))
                        t() += ",\"" + *next + "\":\"c " + out_.markers.make() + "\"";
                    break;
                case 1: {
                    // A secret member, its value after a blank.
                    const std::string& next = c_.pick(kSecretNames);
                    if (!names.insert(next).second) break;
                    t() += ",\"" + next + "\": \"" + out_.markers.make() + "\"";
                    secret_value(first);
                    break;
                }
                default:
                    // An object after a blank.
                    if (const auto next = unused_plain(names)) {
                        t() += ",\"" + *next + "\": {";
                        std::set<std::string> inner;
                        hidden_member(inner, true);
                        t() += "}";
                    }
                    break;
            }
        }
        const std::size_t after = c_.below(3);
        for (std::size_t i = 0; i < after; ++i) hidden_member(names);
    }

    // A member whose secret only the inner text read as JSON tells: a secret name's value, or a
    // value whose secret the inner text writes with escapes of its own ("\u0042earer MK",
    // "x\npassword: MK", "bootstrap_token=\"MK MK\""); a blank after its comma and its colon.
    void hidden_member(std::set<std::string>& names, bool first = false) {
        static const std::vector<std::string> heads = {
            "\\u0042earer ",  "x\\npassword: ",         "Bear\\u0065r ", "X-API-\\u004bey: ",
            "x\\n  secret: ", "\\u0062ootstrap_token=", "x\\njwt: "};
        const bool secret = c_.one_in(2);
        std::string name;
        if (secret) {
            name = c_.pick(kSecretNames);
            if (!names.insert(name).second) return;
        } else if (const auto plain = unused_plain(names)) {
            name = *plain;
        } else {
            return;
        }
        const std::size_t first_marker = out_.markers.all().size();
        t() += first ? "\"" : ", \"";
        t() += name + "\": \"";
        if (secret) {
            t() += out_.markers.make();
        } else if (c_.one_in(3)) {
            t() += "bootstrap_token=\\\"" + out_.markers.make();
            t() += " " + out_.markers.make() + "\\\"";
        } else {
            t() += c_.pick(heads) + out_.markers.make();
        }
        t() += "\"";
        if (secret) secret_value(first_marker);
    }

    // A plain name the object does not use yet; none when all are used.
    std::optional<std::string> unused_plain(std::set<std::string>& names) {
        std::size_t k = c_.below(kPlainNames.size());
        for (std::size_t tried = 0; tried < kPlainNames.size(); ++tried) {
            if (names.insert(kPlainNames[k]).second) return kPlainNames[k];
            k = (k + 1) % kPlainNames.size();
        }
        return std::nullopt;
    }

    // `,"name":"value"` in the JSON text being written; a secret name's value promised (its
    // markers from `first_marker` on).
    void member(const std::string& name, std::size_t first_marker, const std::string& value) {
        t() += ",\"" + name + "\":\"";
        t() += value;
        t() += "\"";
        if (std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end())
            secret_value(first_marker);
    }

    // A JWT, or a rule's value, then "jwt", "jwt_token" or another secret member
    // ({"jwt":"eyJ…","jwt_token":"MK"}, {"msg":"X-API-Key:bootstrap_token\u00a0= ","token":"MK"}).
    void lead_members(std::set<std::string>& names) {
        static const std::vector<std::string> values = {
            "X-API-Key:bootstrap_token\x01\xC2\xA0= ", "Bearer abc", "\\tjwt:x",
            "X-Amz-Credential="};
        static const std::vector<std::string> secret = {"jwt_token", "jwt", "password",
                                                        "session_id", "token"};
        const std::size_t first = out_.markers.all().size();
        if (c_.one_in(2)) {
            names.insert("jwt");
            member("jwt", first, jwt());
        } else if (const auto name = unused_plain(names)) {
            if (c_.one_in(2)) {
                member(*name, first, jwt());
            } else {
                member(*name, first, c_.pick(values));
            }
        }
        const std::string& name = c_.pick(secret);
        if (!names.insert(name).second) return;
        const std::size_t marker = out_.markers.all().size();
        member(name, marker, out_.markers.make());
    }

    // A member whose value the outer string writes with an escape of its own (marked here by
    // "\x01" before the character, "\x02" for a lone surrogate): a file name holding a lone
    // surrogate, a JWT whose first letter ends an escape, a label whose first letter is one.
    void outer_escapes(std::set<std::string>& names) {
        const auto name = unused_plain(names);
        if (!name) return;
        std::string v;
        switch (c_.below(4)) {
            case 0:
                v = "caf\x02";
                break;
            case 1:
                v = "\x01";
                if (c_.one_in(4)) v += escaped_char().first;
                if (v.size() == 1) v += "N>n."[c_.below(4)];
                v += "yJb.0.";
                v += out_.markers.make();
                break;
            case 2:
                v = "\x01X-API-Key: ";
                v += out_.markers.make();
                v += " x";
                break;
            default:
                v = "\x01"
                    "Bearer ";
                v += out_.markers.make();
                v += " x";
                break;
        }
        member(*name, out_.markers.all().size(), v);
    }

    // A JSON text as the body of a string holding it writes it: a character after "\x01" as a
    // "\uXXXX" escape, "\x02" as a lone surrogate escape, the rest as escaped() writes it.
    std::string escaped_outer(std::string_view json) {
        static const std::vector<std::string> lone = {"\\udce9", "\\ud800", "\\udcff"};
        std::string out;
        std::size_t copied = 0;
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (json[i] != '\x01' && json[i] != '\x02') continue;
            out += escaped(json.substr(copied, i - copied));
            if (json[i] == '\x02') {
                out += c_.pick(lone);
                copied = i + 1;
                continue;
            }
            // One character, in UTF-8 of one to three bytes.
            const auto lead = static_cast<unsigned char>(json[i + 1]);
            const std::size_t n = lead < 0x80 ? 1 : (lead < 0xE0 ? 2 : 3);
            unsigned cp = n == 1 ? lead : (n == 2 ? lead & 0x1Fu : lead & 0x0Fu);
            for (std::size_t k = 1; k < n; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(json[i + 1 + k]) & 0x3Fu);
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xFu];
            i += n;
            copied = i + 1;
        }
        out += escaped(json.substr(copied));
        return out;
    }

    // A one-character value: a character the case writes nowhere else, while there are such
    // characters left; a marker after.
    std::string one_char() {
        static const std::vector<std::string> chars = {"~", "`", "\xC2\xA4", "\xC2\xA7",
                                                       "\xC2\xB6"};
        if (one_chars_ < chars.size()) return out_.markers.add(chars[one_chars_++]);
        return out_.markers.make();
    }

    // A character whose "\uXXXX" escape ends in the hex digit "e" (the first letter of "eyJ"), a
    // marker of its own while there are such characters left (the case writes it nowhere else,
    // and only as that escape): the character, and its escape; none when none are left.
    std::pair<std::string, std::string> escaped_char() {
        static const std::vector<std::pair<std::string, std::string>> chars = {
            {"\xC2\xAE", "\\u00ae"}, {"\xC2\xBE", "\\u00be"}, {"\xC3\x8E", "\\u00ce"},
            {"\xC3\x9E", "\\u00de"}, {"\xC3\xAE", "\\u00ee"}, {"\xC3\xBE", "\\u00fe"}};
        if (escaped_chars_ >= chars.size()) return {};
        const auto& [character, escape] = chars[escaped_chars_++];
        out_.escaped[out_.markers.add(character)] = escape;
        return {character, escape};
    }

    // A label of a rule whose replacement writes the label again, spelled as nothing else in the
    // case is, before a value that rule takes over the raw text and not over the decoded one: an
    // escape of a blank after "Bearer " or "X-API-Key:" (at the string's end, the decoded text
    // holds no value), of a quote after "X-Amz-Credential=". Each spelling once a case; none
    // when the one chosen is written already.
    std::optional<std::string> kept_label() {
        static const std::vector<std::string> labels = {
            "bEaReR ",    "BeArEr ",           "aUtHoRiZaTiOn: BEARER ", "x-ApI-kEy: ",
            "X-aPi-KeY:", "x-AmZ-cReDeNtIaL=", "X-aMz-SiGnAtUrE=",       "x-AMZ-security-TOKEN="};
        static const std::vector<std::string> blanks = {"\\u0020", "\\t", "\\u00a0", "\\u3000",
                                                        "\\n"};
        static const std::vector<std::string> quotes = {"\\u0027", "\\u0022"};
        const std::string& label = c_.pick(labels);
        if (std::find(out_.kept_labels.begin(), out_.kept_labels.end(), label) !=
            out_.kept_labels.end())
            return std::nullopt;
        out_.kept_labels.push_back(label);
        return label + c_.pick(label.back() == '=' ? quotes : blanks);
    }

    // A rule's label and a one-character value; the label at a line's start; the value on the
    // next line. `in_string`: as a JSON string's body writes it.
    std::string one_char_value(bool in_string) {
        static const std::vector<std::string> labels = {
            "bootstrap_token: ", "bootstrap_token=", "Bearer ",          "Authorization: Bearer ",
            "X-API-Key: ",       "X-API-Key:",       "x-amz-signature=", "X-Amz-Credential="};
        static const std::vector<std::string> at_line_start = {
            "password: ", "secret:", "jwt: ", "jwt_token: ", "passwd: "};
        static const std::vector<std::string> before_line = {"bootstrap_token:", "Bearer",
                                                             "X-API-Key:", "password:"};
        const std::string line_break = in_string ? "\\n" : "\n";
        std::string s;
        switch (c_.below(4)) {
            case 0:
            case 1:
                s = c_.pick(labels);
                break;
            case 2:
                s = line_break;
                s += c_.pick(at_line_start);
                break;
            default:
                s = c_.pick(before_line);
                s += line_break;
                break;
        }
        s += one_char();
        return s;
    }

    // A string's text holding what the rules judge otherwise over its decoded text than over the
    // raw one, as JSON writes it.
    std::string logged_shape() {
        switch (c_.below(8)) {
            case 0:
            case 1:
                return logged_block();
            case 2:
                return jwt_members_text();
            case 3:
                return escaped_letters();
            case 4:
                return wide_blank_after_label();
            case 5:
                return jwt_in_escape();
            case 6:
                return unbalanced_quote();
            default:
                return one_char_value(true);
        }
    }

    // A logged YAML block or header dump: indented "label: value" lines after escaped line breaks
    // ("\n", "\r\n", "\u000a"), after a head whose match over the raw text takes the break
    // with its value ("Bearer x\n  password: MK") or one that takes nothing ("config: |").
    std::string logged_block() {
        static const std::vector<std::string> heads = {
            "config: |",         "headers:",    "Bearer ", "Authorization: Bearer ",
            "bootstrap_token: ", "X-API-Key: ", ""};
        static const std::vector<std::string> head_values = {"x", "abc", "k1"};
        static const std::vector<std::string> breaks = {"\\n", "\\n", "\\r\\n", "\\u000a",
                                                        "\\u000d\\u000a"};
        static const std::vector<std::string> indents = {"", " ", "  ", "  ", "    ", "\\t"};
        static const std::vector<std::string> labels = {
            "password: ",  "passwd:",    "secret: ",          "Secret : ", "jwt: ",
            "jwt_token: ", "jwt_cache:", "bootstrap_token: ", "PASSWORD: "};
        std::string s = c_.pick(heads);
        if (!s.empty() && s.back() == ' ') {
            if (c_.one_in(3)) {
                s += out_.markers.make();
            } else {
                s += c_.pick(head_values);
            }
        }
        const std::size_t lines = 1 + c_.below(3);
        for (std::size_t i = 0; i < lines; ++i) {
            s += c_.pick(breaks);
            s += c_.pick(indents);
            s += c_.pick(labels);
            switch (c_.below(4)) {
                case 0:
                    s += one_char();
                    break;
                case 1:
                    s += "\\\"";
                    s += out_.markers.make();
                    s += " ";
                    s += out_.markers.make();
                    s += "\\\"";
                    break;
                default:
                    s += out_.markers.make();
                    break;
            }
        }
        return s;
    }

    // JSON members written in a string as text: a "jwt" member holding a JWT, then another
    // "jwt" or "jwt_token" member, or a "password:" line with a quoted value.
    std::string jwt_members_text() {
        static const std::vector<std::string> between = {", ", ",", " ", " x\\n"};
        std::string s = "\\\"jwt\\\":\\\"";
        s += jwt();
        s += "\\\"";
        s += c_.pick(between);
        switch (c_.below(3)) {
            case 0:
                s += "\\\"jwt\\\":\\\"";
                s += out_.markers.make();
                s += "\\\"";
                break;
            case 1:
                s += "\\\"jwt_token\\\": \\\"";
                s += out_.markers.make();
                s += "\\\"";
                break;
            default:
                s += "password: \\\"";
                s += out_.markers.make();
                s += " ";
                s += out_.markers.make();
                s += "\\\"";
                break;
        }
        return s;
    }

    // ASCII letters written as escapes next to labels: "eyJa.b.c\u0058-API-Key: MK",
    // "\u0042earer MK", a seed before "\u0058-API-Key: MK", "eyJa.b.c\u0065yJa.b.MK".
    std::string escaped_letters() {
        std::string s;
        switch (c_.below(8)) {
            case 0:
                s = jwt();
                s += "\\u0058-API-Key: ";
                break;
            case 1:
                s = "\\u0042earer ";
                break;
            case 2:
                s = seed();
                s += "\\u0058-API-Key: ";
                break;
            case 3:
                s = jwt();
                s += "\\u0065yJa.b.";
                break;
            case 4:
                s = "X-API-\\u004bey: ";
                break;
            case 5:
                s = "\\u0062ootstrap_token: ";
                break;
            case 6:
                s = "x\\n\\u0070assword: ";
                break;
            default:
                s = "Bear\\u0065r ";
                break;
        }
        s += out_.markers.make();
        return s;
    }

    // A no-break or ideographic space after a label, as an escape or as written.
    std::string wide_blank_after_label() {
        static const std::vector<std::string> labels = {
            "Bearer",        "X-API-Key:", "bootstrap_token", "Authorization: Bearer",
            "x\\npassword:", "\\nsecret:"};
        static const std::vector<std::string> blanks = {"\\u00a0", "\\u3000", "\xC2\xA0",
                                                        "\xE3\x80\x80"};
        std::string s = c_.pick(labels);
        s += c_.pick(blanks);
        if (s.starts_with("bootstrap_token")) s += "= ";
        s += out_.markers.make();
        return s;
    }

    // A JWT whose first letter is the last hex digit of an escape ("\u003eyJb.0.MK"): over the
    // raw text the match starts inside the escape; decoded there is no JWT. Now and then the
    // escape's character is a marker of its own ("\u00aeyJb.0.MK"), which goes with the match.
    std::string jwt_in_escape() {
        static const std::vector<std::string> escapes = {"\\u003e", "\\u004e", "\\u006e",
                                                         "\\u002e"};
        std::string s;
        if (c_.one_in(4)) s = escaped_char().second;
        if (s.empty()) s = c_.pick(escapes);
        s += "yJb.0.";
        s += out_.markers.make();
        return s;
    }

    // A quoted value whose quotes the raw text writes as escapes, after a head that takes the
    // line break: "Bearer z\npassword: \"MK MK\" tail".
    std::string unbalanced_quote() {
        std::string s = c_.one_in(2) ? "Bearer z\\npassword: \\\"" : "X-API-Key: k\\nsecret: \\\"";
        s += out_.markers.make();
        s += " ";
        s += out_.markers.make();
        s += "\\\" tail";
        return s;
    }

    // A record whose message holds one of those shapes, or a JSON text with leading members.
    void logged_record() {
        if (c_.one_in(2)) t() += kPrefix;
        JsonText json = open_json(nullptr);
        t() += "{\"rid\":\"" + json.id + "\",\"msg\":";
        if (c_.one_in(3)) {
            json_in_string(1, true);
        } else {
            t() += "\"";
            t() += logged_shape();
            t() += "\"";
        }
        if (c_.one_in(3)) t() += ",\"level\":\"warn\"";
        t() += "}";
        close_json(std::move(json));
    }

    // A record whose message is a JSON text a serializer wrote (or a JSON text holding one in a
    // string: two strings deep, every escape doubled), one of its strings a multi-line config text
    // whose secret value the serializer wrote with escapes: letters outside ASCII as "\uXXXX",
    // astral ones as surrogate pairs, "&", "<" and ">" as "\u0026", "\u003c" and "\u003e" (a
    // web-safe encoder), "/" as "\/", the hex digits in one case or the other. The value's label
    // is spelled as nothing else in the case is, its letters outside ASCII are written nowhere
    // else. Beside it, a token whose match over the raw text runs out of a string of the same held
    // text: ending another member ("Bearer x", "X-API-Key: k"), before the secret's or after it,
    // or ending the secret's own string; now and then none.
    void escaped_secret_record() {
        static const std::vector<std::string> heads = {
            "config:", "db:", "app:", "redis:", "auth:", ""};
        static const std::vector<std::string> words = {"password", "passwd", "secret"};
        static const std::vector<std::string> indents = {"", " ", "  ", "  ", "    ", "\t"};
        static const std::vector<std::string> tokens = {"Bearer x", "X-API-Key: k",
                                                        "Authorization: Bearer x", "bearer x"};
        static const std::string ascii = "abcdeghijkmopqsvwxyzABCDEFGHJKLMNPQRSTUVWXYZ0123456789";
        const Serializer style{a_.one_in(2), a_.one_in(2), a_.one_in(3)};
        const std::string line_break = a_.one_in(4) ? "\r\n" : "\n";
        const std::string indent = a_.pick(indents);
        PipelineCase::EscapedSecret secret;
        secret.label = unique_spelling(a_.pick(words));
        secret.label += a_.one_in(4) ? ":" : ": ";
        std::string config = a_.pick(heads);
        if (a_.one_in(3)) config += line_break + indent + "host: db1";
        config += line_break + indent + secret.label;
        std::vector<std::string> letters;
        const std::size_t n = 3 + a_.below(6);
        for (std::size_t i = 0; i < n || (letters.empty() && i < n + 8); ++i) {
            const std::size_t kind = i < n ? a_.below(8) : 0;
            if (kind <= 3) {
                if (auto letter = unique_letter(kind == 3)) {
                    config += *letter;
                    letters.push_back(std::move(*letter));
                }
            } else if (kind == 4) {
                config += "&<>"[a_.below(3)];
            } else if (kind == 5) {
                config += '/';
            } else {
                config += ascii[a_.below(ascii.size())];
            }
        }
        // 0: no token; 1, 2: a member before the secret's; 3, 4: after it; 5: ending its string.
        const std::size_t place = a_.below(6);
        const std::string& token = a_.pick(tokens);
        if (a_.one_in(3)) config += line_break + indent + "port: 5432";
        if (place == 5) config += line_break + indent + token;
        secret.text = config;
        // A token's member before the secret's is followed by a blank, as a default serializer
        // writes ", " (with none, the match over the raw text would run on into the secret's
        // string).
        const bool spaced = place == 1 || place == 2 || a_.one_in(2);
        std::set<std::string> names;
        const auto name = [&] {
            std::size_t k = a_.below(kPlainNames.size());
            while (!names.insert(kPlainNames[k]).second) k = (k + 1) % kPlainNames.size();
            return kPlainNames[k];
        };
        std::string held = "{";
        const auto member = [&](const std::string& body) {
            if (held.size() > 1) held += spaced ? ", " : ",";
            held += "\"" + name() + "\"" + (spaced ? ": " : ":") + "\"" + body + "\"";
        };
        if (a_.one_in(3)) member("reload");
        if (place == 1 || place == 2) member(serialized(token, style));
        member(serialized(config, style));
        if (place == 3 || place == 4) member(serialized(token, style));
        held += "}";
        const bool twice = a_.one_in(2);
        std::string message = held;
        if (twice)
            message = a_.one_in(2) ? "{\"event\":\"reload\",\"data\":\"" + escaped(held) + "\"}"
                                   : "{\"data\":\"" + escaped(held) + "\",\"event\":\"reload\"}";
        if (a_.one_in(2)) t() += kPrefix;
        JsonText json = open_json(nullptr);
        t() += "{\"rid\":\"" + json.id + "\",\"msg\":\"" + escaped(message) + "\"";
        if (a_.one_in(3)) t() += ",\"level\":\"warn\"";
        t() += "}";
        for (const auto& letter : letters) {
            std::string written = serialized(letter, style);
            const std::string tail = written.substr(written.size() - 5);
            written = escaped(written);
            if (twice) written = escaped(written);
            out_.escaped[out_.markers.add(letter)] = written;
            secret.chars.emplace_back(letter, tail);
        }
        secret.json = out_.jsons.size();
        close_json(std::move(json), a_);
        out_.escaped_secrets.push_back(std::move(secret));
    }

    // How a serializer writes a string: letters outside ASCII as "\uXXXX" (astral ones as
    // surrogate pairs), as a default-ASCII serializer does; the hex digits upper case or lower;
    // "&", "<" and ">" as escapes too (web-safe); "/" as "\/".
    struct Serializer {
        bool upper = false;
        bool web_safe = false;
        bool slash = false;
    };

    // `text`, in UTF-8, as a JSON string's body that `style` writes.
    static std::string serialized(std::string_view text, Serializer style) {
        const char* hex = style.upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string out;
        const auto unit = [&](unsigned u) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xFu];
        };
        for (std::size_t i = 0; i < text.size();) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t n = lead < 0x80 ? 1 : (lead < 0xE0 ? 2 : (lead < 0xF0 ? 3 : 4));
            unsigned cp = n == 1 ? lead : lead & (0x7Fu >> n);
            for (std::size_t k = 1; k < n; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
            if (cp >= 0x10000) {
                unit(0xD800 + ((cp - 0x10000) >> 10));
                unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else if (cp >= 0x80 || (style.web_safe && (cp == '&' || cp == '<' || cp == '>'))) {
                unit(cp);
            } else if (style.slash && cp == '/') {
                out += "\\/";
            } else {
                out += escaped(text.substr(i, 1));
            }
            i += n;
        }
        return out;
    }

    // A letter outside ASCII (`astral`: beyond the basic plane), in UTF-8, that the case writes
    // nowhere else and the last unit of whose escape ("043f", a surrogate pair's second half) no
    // other escape of the case writes; none when the draws find none.
    std::optional<std::string> unique_letter(bool astral) {
        static const std::vector<std::pair<char32_t, char32_t>> basic = {
            {0x0410, 0x044F}, {0x03B1, 0x03C9}, {0x0561, 0x0586}, {0x05D0, 0x05EA},
            {0x10D0, 0x10FA}, {0x4E00, 0x5FFF}, {0xAC00, 0xD7A3}};
        static const std::vector<std::pair<char32_t, char32_t>> beyond = {
            {0x10400, 0x1044F}, {0x1D400, 0x1D433}, {0x20000, 0x2A6D6}};
        for (int tried = 0; tried < 8; ++tried) {
            const auto& [from, to] = a_.pick(astral ? beyond : basic);
            const auto cp = static_cast<char32_t>(from + a_.below(to - from + 1));
            const unsigned last = cp >= 0x10000 ? 0xDC00 + ((cp - 0x10000) & 0x3FF) : cp;
            if (!escape_units_.insert(last).second) continue;
            std::string out;
            rmm_base::text::append_utf8(out, cp);
            return out;
        }
        return std::nullopt;
    }

    // `word` in mixed case as nothing else in the case spells it: neither all lower case, nor
    // all upper case, nor capitalized, nor spelled so before.
    std::string unique_spelling(const std::string& word) {
        const std::size_t all = std::size_t{1} << word.size();
        std::string spelled = word;
        for (std::size_t tried = 0; tried < all + 8; ++tried) {
            const std::size_t upper = tried < 8 ? a_.below(all) : tried - 8;
            if (upper == 0 || upper == 1 || upper == all - 1) continue;
            spelled = word;
            for (std::size_t k = 0; k < word.size(); ++k)
                if ((upper >> k) & 1) spelled[k] = static_cast<char>(word[k] - 'a' + 'A');
            if (spellings_.insert(spelled).second) break;
        }
        return spelled;
    }

    // A text as a JSON string's body writes it.
    static std::string escaped(std::string_view text) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\f') {
                out += "\\f";
            } else if (u < 0x20) {
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 15];
            } else {
                out += c;
            }
        }
        return out;
    }

    Choices& c_;
    Choices& a_;  // the escaped secret values' records
    PipelineCase& out_;
    bool label_pending_ = false;
    bool block_open_ = false;  // a private-key block left open at the text's end
    // The last units of the escapes of letters written nowhere else, and the low surrogates the
    // other classes write.
    std::set<unsigned> escape_units_ = {0xDC00, 0xDCFF, 0xDCE9, 0xDE00};
    std::set<std::string> spellings_;  // labels spelled as nothing else in the case is
    bool in_free_text_ = false;  // a free line's words: its key-set pairs are the agent's to hide
    // Promises of secret members whose JSON text is not known yet: the innermost one written.
    std::vector<std::size_t> unscoped_;
    int unplain_ = 0;                // member names other than plain ones on the path written
    std::size_t one_chars_ = 0;      // one-character values written
    std::size_t escaped_chars_ = 0;  // markers written as escapes
};

// A case whose records of escaped secret values draw from `apart`, the rest from `c`.
inline PipelineCase generate_text(Choices& c, Choices& apart) {
    PipelineCase out;
    TextGenerator(c, out, apart).text();
    return out;
}

inline PipelineCase generate_text(Choices& c) {
    return generate_text(c, c);
}

// The shape of a JSON value: objects and arrays with as many members at every depth, the plain
// names as they were; a secret member's value may have become a string.
inline bool same_shape(const nlohmann::ordered_json& was, const nlohmann::ordered_json& is,
                       std::string& why) {
    if (was.is_object()) {
        if (!is.is_object() || is.size() != was.size()) {
            why = "object changed: " + was.dump() + " -> " + is.dump();
            return false;
        }
        auto w = was.begin();
        auto i = is.begin();
        for (; w != was.end(); ++w, ++i) {
            const bool plain =
                std::find(kPlainNames.begin(), kPlainNames.end(), w.key()) != kPlainNames.end();
            if (plain && w.key() != i.key()) {
                why = "name changed: " + w.key() + " -> " + i.key();
                return false;
            }
            if (i.value().is_string() && !w.value().is_string()) continue;
            if (!same_shape(w.value(), i.value(), why)) return false;
        }
        return true;
    }
    if (was.is_array()) {
        if (!is.is_array() || is.size() != was.size()) {
            why = "array changed: " + was.dump() + " -> " + is.dump();
            return false;
        }
        for (std::size_t k = 0; k < was.size(); ++k)
            if (!is[k].is_string() || was[k].is_string())
                if (!same_shape(was[k], is[k], why)) return false;
    }
    return true;
}

// Whether the agent reads a string's decoded text as a JSON text: an object or array, blanks
// around it aside (a lone surrogate escape a string character in it).
inline bool holds_json(std::string_view decoded) {
    const std::size_t at = decoded.find_first_not_of(" \t\n\r");
    return at != std::string_view::npos && (decoded[at] == '{' || decoded[at] == '[') &&
           json_accepts(decoded);
}

// The agent reads JSON texts held in strings to this depth: a string of a JSON text holding one
// is at depth 0, that text's strings at 1.
constexpr int kJsonInStringsDepth = 4;

// The markers of `markers` that the rules take over the decoded text of a string of the JSON text
// `text` (its strings at `depth`), each string judged on its own, and so on into the JSON texts
// its strings hold.
inline void taken_in_strings(
    const std::string& text, int depth, const std::vector<std::string>& markers,
    std::vector<std::pair<std::string, std::string>>& gone,
    const std::string& said = "the decoded text of a string of JSON held in a string") {
    for (const auto& [from, to] : string_bodies(text)) {
        const std::string_view body = std::string_view(text).substr(from, to - from);
        const std::string decoded = json_decoded(body);
        std::vector<std::string> in;
        for (const auto& m : markers)
            if (decoded.find(m) != std::string::npos) in.push_back(m);
        if (in.empty()) continue;
        const std::string left = rules_over_string(decoded);
        for (const auto& m : in)
            if (left.find(m) == std::string::npos)
                gone.emplace_back(m, said + ": \"" + std::string(body) + "\"");
        if (depth < kJsonInStringsDepth && holds_json(decoded))
            taken_in_strings(decoded, depth + 1, in, gone, said);
    }
}

// Where the JSON value at `at` of `json` ends.
inline std::size_t json_value_end(std::string_view json, std::size_t at) {
    int open = 0;
    for (std::size_t i = at; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            for (++i; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\') ++i;
            if (open == 0) return i + 1;
        } else if (c == '{' || c == '[') {
            ++open;
        } else if (c == '}' || c == ']') {
            if (--open <= 0) return open < 0 ? i : i + 1;
        } else if (open == 0 && (c == ',' || c == ' ')) {
            return i;
        }
    }
    return json.size();
}

// The values, each as [from, to), of the members of the JSON text `json` (at any depth) whose
// names are the generator's secret names: the agent takes each whole.
inline std::vector<std::pair<std::size_t, std::size_t>> secret_values(std::string_view json) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::vector<bool> objects;
    bool name = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            objects.push_back(c == '{');
            name = c == '{';
        } else if (c == '}' || c == ']') {
            if (!objects.empty()) objects.pop_back();
            name = false;
        } else if (c == ',') {
            name = !objects.empty() && objects.back();
        } else if (c == '"') {
            std::size_t end = i + 1;
            for (; end < json.size() && json[end] != '"'; ++end)
                if (json[end] == '\\') ++end;
            const std::string_view text = json.substr(i + 1, end - i - 1);
            const bool secret = name && std::find(kSecretNames.begin(), kSecretNames.end(), text) !=
                                            kSecretNames.end();
            i = end;
            name = false;
            if (!secret) continue;
            std::size_t value = json.find(':', end) + 1;
            while (value < json.size() && json[value] == ' ') ++value;
            out.emplace_back(value, json_value_end(json, value));
        }
    }
    return out;
}

// Whether a match took some of the structure of a JSON text whose string bodies are `bodies`:
// what it took (as the first and last of its characters) lies within none of them.
inline bool takes_structure(const std::vector<std::pair<std::size_t, std::size_t>>& bodies,
                            const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    return std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
        return std::none_of(bodies.begin(), bodies.end(), [&](const auto& b) {
            return b.first <= span.first && span.second < b.second;
        });
    });
}

// The same for the JSON text `json`.
inline bool takes_structure(std::string_view json,
                            const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    return takes_structure(string_bodies(json), spans);
}

// Whether what matches took of the JSON text `json` (each as the first and last of its
// characters they took) leaves it JSON: each took characters of one of its strings alone, or lay
// within the value of a member the key set calls secret, which the agent writes again as a JSON
// value. Of an escape in one of its strings, a match may take the rest after the backslash (it
// starts inside the escape: the character goes with it), as a string the rules changed is written
// again whole; and the backslash alone (it ends on it: the character stays) while no match took
// some of the structure, for where one did, what they left is read whole, the rest of such an
// escape in it standing on its own. No other part; none at all with `whole_escapes` (a JSON text
// in a string of one whose structure a match took some of: its strings are read from what they
// left of that one).
inline bool spans_leave_json(std::string_view json,
                             const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                             bool whole_escapes = false) {
    const auto bodies = string_bodies(json);
    const auto secret = secret_values(json);
    const bool cut = takes_structure(bodies, spans);
    for (const auto& [first, last] : spans) {
        if (std::any_of(secret.begin(), secret.end(),
                        [&](const auto& v) { return v.first <= first && last < v.second; }))
            continue;
        const auto body = std::find_if(bodies.begin(), bodies.end(), [&](const auto& b) {
            return b.first <= first && last < b.second;
        });
        if (body == bodies.end()) return false;
        for (std::size_t e = body->first; e < body->second; ++e) {
            if (json[e] != '\\') continue;
            const std::size_t end = std::min(e + (json[e + 1] == 'u' ? 6 : 2), body->second);
            const bool starts_inside = first > e && first < end;
            const bool ends_on_backslash = last == e && e + 1 < end;
            if ((last > e && last + 1 < end) || (starts_inside && whole_escapes) ||
                (ends_on_backslash && (cut || whole_escapes)))
                return false;
            e = end - 1;
        }
    }
    return true;
}

// The characters of a string's decoded text that the bytes [first, last] of its body took (`at`:
// json_decoded()'s map of the body), as the first and last of them; none when they took none. A
// character goes with the last byte of what stands for it: a match that ends on an escape's
// backslash leaves the character.
inline std::optional<std::pair<std::size_t, std::size_t>> taken_characters(
    const std::vector<std::size_t>& at, std::size_t first, std::size_t last) {
    const std::size_t from = at[first];
    if (at[last + 1] != at[last]) return std::make_pair(from, at[last + 1] - 1);
    if (at[last] <= from) return std::nullopt;
    return std::make_pair(from, at[last] - 1);
}

// Where the JSON text whose "rid" is `id`, held in a string of the JSON text `decoded`, stands in
// `decoded`: from its opening brace to the closing quote of the string holding it (or past the end,
// where none closes it); none where it is not there.
inline std::optional<std::pair<std::size_t, std::size_t>> held_body(std::string_view decoded,
                                                                    const std::string& id) {
    const std::size_t from = decoded.find("{\\\"rid\\\":\\\"" + id + "\\\"");
    if (from == std::string_view::npos) return std::nullopt;
    std::size_t to = from;
    while (to < decoded.size() && decoded[to] != '"') to += decoded[to] == '\\' ? 2 : 1;
    return std::make_pair(from, to);
}

// Whether what the rules of record took of a string holding a JSON text leaves that text JSON:
// every match that took any of its body began in it and writes no quote, and what it took of its
// decoded text (the JSON text) leaves that JSON (spans_leave_json). `within`: for a string two
// strings deep, the string holding JSON it stands in, whose decoded text holds it.
inline bool left_json(const std::string& text, const InString& in, const Modelled& model,
                      const InString* within = nullptr) {
    const InString& outer = within != nullptr ? *within : in;
    std::vector<std::size_t> at;
    const std::string decoded =
        json_decoded(std::string_view(text).substr(outer.from, outer.to - outer.from), &at);
    // Two strings deep: the body of the string in the outer decoded text, and its own map.
    std::size_t from = 0;
    std::size_t to = decoded.size();
    std::vector<std::size_t> inner_at;
    std::string inner;
    if (within != nullptr) {
        const auto body = held_body(decoded, in.id);
        if (!body) return false;
        std::tie(from, to) = *body;
        inner = json_decoded(std::string_view(decoded).substr(from, to - from), &inner_at);
    }
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<std::pair<std::size_t, std::size_t>> outer_spans;  // two strings deep
    for (const Modelled::Match& m : model.matches) {
        if (m.last < outer.from || m.first >= outer.to) continue;
        if (m.start < outer.from || m.first < outer.from || m.last >= outer.to) return false;
        if (rules_of_record()[static_cast<std::size_t>(m.rule)].rewrite.find('"') !=
            std::string::npos)
            return false;
        const auto taken = taken_characters(at, m.first - outer.from, m.last - outer.from);
        if (!taken) continue;
        if (within == nullptr) {
            spans.push_back(*taken);
            continue;
        }
        outer_spans.push_back(*taken);
        // Within the outer string: only what lies in this one's body counts here (the outer
        // text's own form is the outer string's requirement).
        if (taken->second < from || taken->first >= to) continue;
        if (taken->first < from || taken->second >= to) return false;
        const auto again = taken_characters(inner_at, taken->first - from, taken->second - from);
        if (again) spans.push_back(*again);
    }
    // Where a match took some of its structure, the agent judges the text as JSON only where
    // what the rules left of the string holding it, decoded, is JSON.
    const auto rest = model.left.find(outer.from);
    if (within == nullptr) {
        if (takes_structure(decoded, spans) &&
            (rest == model.left.end() || !holds_json(json_decoded(rest->second))))
            return false;
        return spans_leave_json(decoded, spans);
    }
    if (takes_structure(inner, spans)) {
        if (rest == model.left.end()) return false;
        const std::string left = json_decoded(rest->second);
        const auto held = held_body(left, in.id);
        if (!held || held->second > left.size() ||
            !holds_json(json_decoded(
                std::string_view(left).substr(held->first, held->second - held->first))))
            return false;
    }
    return spans_leave_json(inner, spans, takes_structure(decoded, outer_spans));
}

// The string of the JSON text `json` whose body holds [at, at + n), as the body's [from, to),
// when it is a value (a member's or an item's) and every name on its path is plain ("rid"
// among them): the agent's key set calls none of them secret. None otherwise.
inline std::optional<std::pair<std::size_t, std::size_t>> plain_value_holding(std::string_view json,
                                                                              std::size_t at,
                                                                              std::size_t n) {
    const auto plain = [](std::string_view name) {
        return name == "rid" ||
               std::find(kPlainNames.begin(), kPlainNames.end(), name) != kPlainNames.end();
    };
    struct Open {
        bool object = false;
        bool plain = true;  // every name on the path to it plain
    };
    std::vector<Open> open;
    bool name = false;        // the next string names a member
    bool value_plain = true;  // every name on the path to the next value plain
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            open.push_back(Open{c == '{', value_plain});
            name = c == '{';
        } else if (c == '}' || c == ']') {
            if (!open.empty()) open.pop_back();
            name = false;
        } else if (c == ',') {
            name = !open.empty() && open.back().object;
            value_plain = open.empty() || open.back().plain;
        } else if (c == '"') {
            std::size_t end = i + 1;
            for (; end < json.size() && json[end] != '"'; ++end)
                if (json[end] == '\\') ++end;
            const bool holds = i + 1 <= at && at + n <= end;
            if (name) {
                if (holds) return std::nullopt;
                value_plain = (open.empty() || open.back().plain) &&
                              plain(json_decoded(json.substr(i + 1, end - i - 1)));
            } else if (holds) {
                if (!value_plain) return std::nullopt;
                return std::make_pair(i + 1, end);
            }
            name = false;
            i = end;
        }
    }
    return std::nullopt;
}

// Whether the agent's judging of a string's text (`text`, `depth` strings deep in JSON held in
// strings) by the rules of record leaves `label`, which it holds once: a JSON text string by
// string (the label in a plain value of it), any other text whole.
inline bool rules_keep(const std::string& text, const std::string& label, int depth) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos || text.find(label, at + 1) != std::string::npos) return false;
    if (depth < kJsonInStringsDepth && holds_json(text)) {
        const auto body = plain_value_holding(text, at, label.size());
        if (!body) return false;
        return rules_keep(
            json_decoded(std::string_view(text).substr(body->first, body->second - body->first)),
            label, depth + 1);
    }
    return rules_over_string(text).find(label) != std::string::npos;
}

// Whether a label of `c.kept_labels` must stay in the output: it stands once in the text, in a
// plain value of a JSON text no match entered or left and that is no secret label's value; the
// one match that took any of it (or what was written for it) began at it and its replacement
// writes it again; the agent's judging by the rules of the string's decoded text, and of what
// the rules of record left of it, leaves it (a JSON text held in it string by string); and where
// the string holds a JSON text (two strings deep too), what every match took of it leaves that
// JSON (left_json). What a replacement writes again of its match's start is no loss.
inline bool label_stays(const PipelineCase& c, const Modelled& model, const std::string& label) {
    const std::size_t at = c.text.find(label);
    if (at == std::string::npos || c.text.find(label, at + 1) != std::string::npos) return false;
    const auto json = std::find_if(c.jsons.begin(), c.jsons.end(), [&](const JsonText& j) {
        return j.from <= at && at + label.size() <= j.to;
    });
    if (json == c.jsons.end() || json->label ||
        model.reached.count(static_cast<int>(json - c.jsons.begin())) != 0)
        return false;
    std::size_t own = 0;
    for (const Modelled::Match& m : model.matches) {
        if (m.last < at || m.first >= at + label.size()) continue;
        if (m.start != at || m.first != at || m.kept < label.size()) return false;
        ++own;
    }
    if (own != 1) return false;
    const std::string_view whole =
        std::string_view(c.text).substr(json->from, json->to - json->from);
    const auto body = plain_value_holding(whole, at - json->from, label.size());
    if (!body) return false;
    const std::size_t from = json->from + body->first;
    const std::size_t to = json->from + body->second;
    const std::string decoded = json_decoded(std::string_view(c.text).substr(from, to - from));
    const auto rest = model.left.find(from);
    if (rest == model.left.end() || !rules_keep(decoded, label, 0) ||
        !rules_keep(json_decoded(rest->second), label, 0))
        return false;
    if (!holds_json(decoded)) return true;
    const auto in = std::find_if(c.in_strings.begin(), c.in_strings.end(), [&](const InString& s) {
        return s.within < 0 && s.from == from && s.to == to;
    });
    if (in == c.in_strings.end() || !left_json(c.text, *in, model)) return false;
    // Two strings deep: the string of that text holding the label.
    const auto inner = plain_value_holding(decoded, decoded.find(label), label.size());
    if (!inner) return false;
    const std::string held =
        json_decoded(std::string_view(decoded).substr(inner->first, inner->second - inner->first));
    if (!holds_json(held)) return true;
    const auto index = static_cast<int>(in - c.in_strings.begin());
    return std::any_of(c.in_strings.begin(), c.in_strings.end(), [&](const InString& deeper) {
        return deeper.within == index && held.starts_with("{\"rid\":\"" + deeper.id + "\"") &&
               left_json(c.text, deeper, model, &*in);
    });
}

// The first string (name or value) of a JSON value that begins with `prefix`.
inline const std::string* string_starting(const nlohmann::ordered_json& v,
                                          const std::string& prefix) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return s.starts_with(prefix) ? &s : nullptr;
    }
    if (!v.is_structured()) return nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (v.is_object() && it.key().starts_with(prefix)) return &it.key();
        if (const std::string* found = string_starting(*it, prefix)) return found;
    }
    return nullptr;
}

// The characters of `chars` (each with its escape's tail) that the rules take over the decoded text
// of a string of the JSON text `json` (its strings at `depth`), or of a string of a JSON text such
// a string holds, to the depth the agent reads JSON in strings.
inline void escapes_taken(std::string_view json, int depth,
                          const std::vector<std::pair<std::string, std::string>>& chars,
                          std::set<std::string>& taken) {
    for (const auto& [from, to] : string_bodies(json)) {
        const std::string decoded = json_decoded(json.substr(from, to - from));
        std::vector<std::string> in;
        for (const auto& [ch, tail] : chars)
            if (decoded.find(ch) != std::string::npos) in.push_back(ch);
        if (!in.empty()) {
            const std::string left = rules_over_string(decoded);
            for (const auto& ch : in)
                if (left.find(ch) == std::string::npos) taken.insert(ch);
        }
        if (depth < kJsonInStringsDepth && holds_json(decoded))
            escapes_taken(decoded, depth + 1, chars, taken);
    }
}

// Whether what follows `at` in an output is only the redaction marker, possibly repeated, and
// quoting (backslashes and quotes) up to the end of the value: a member's end (a comma, a closing
// brace), a blank, an escaped line break, or the output's end.
inline bool only_redacted(std::string_view output, std::size_t at) {
    static constexpr std::string_view kMarker = "<REDACTED>";
    while (at < output.size()) {
        if (output.substr(at).starts_with(kMarker))
            at += kMarker.size();
        else if (output[at] == '\\' || output[at] == '"')
            ++at;
        else
            break;
    }
    if (at == output.size()) return true;
    const char c = output[at];
    return c == ',' || c == '}' || c == ' ' || ((c == 'n' || c == 'r') && output[at - 1] == '\\');
}

// What the pipeline's output breaks of the oracle; nothing when it holds.
inline std::vector<std::string> check_text(const PipelineCase& c, const std::string& output) {
    std::vector<std::string> faults;
    // The generator's own promise: its JSON texts are those the pipeline reads.
    std::vector<std::pair<std::size_t, std::size_t>> generated;
    for (const JsonText& json : c.jsons) generated.emplace_back(json.from, json.to);
    if (json_texts_read(c.text) != generated) faults.push_back("generated JSON texts misplaced");
    const Modelled model = run_rules(c.text, c.jsons);
    std::vector<std::pair<std::string, std::string>> gone;  // marker, why
    for (const auto& m : c.markers.all()) {
        std::size_t at = 0;
        if (const auto escape = c.escaped.find(m); escape != c.escaped.end()) {
            // A character written as an escape goes with the escape's last byte.
            at = c.text.find(escape->second);
            if (at == std::string::npos) {
                faults.push_back("generated escape missing: " + escape->second);
                continue;
            }
            at += escape->second.size() - 1;
            if (!model.touched[at]) continue;
        } else {
            if (model.text.find(m) != std::string::npos) continue;
            at = c.text.find(m);
        }
        // Which rule took it, and the text from where its match began.
        while (at < c.text.size() && model.rule[at] < 0) ++at;
        std::string from;
        for (std::size_t i = model.match_from[at]; i < c.text.size(); ++i) {
            const bool continuation = (static_cast<unsigned char>(c.text[i]) & 0xC0) == 0x80;
            if (from.size() >= 40 && !continuation) break;
            if (c.text[i] == '\n' || c.text[i] == '\r')
                from += c.text[i] == '\n' ? "\\n" : "\\r";
            else
                from += c.text[i];
        }
        gone.emplace_back(m, "rule " + std::to_string(model.rule[at]) + " from \"" + from + "\"");
    }
    for (const Promise& p : c.promises) {
        bool holds = true;
        if (p.kind == Promise::Kind::SecretMember) {
            holds = model.reached.count(static_cast<int>(p.json)) == 0;
        } else if (p.kind == Promise::Kind::SecretMemberInString) {
            holds = std::none_of(model.matches.begin(), model.matches.end(),
                                 [&](const Modelled::Match& m) {
                                     return m.last >= p.from && m.first < p.to &&
                                            (m.start < p.from || m.start >= p.to);
                                 });
        } else if (p.kind == Promise::Kind::KeySetPair) {
            holds = std::find(model.touched.begin() + static_cast<long>(p.from),
                              model.touched.begin() + static_cast<long>(p.to),
                              true) == model.touched.begin() + static_cast<long>(p.to);
        } else if (p.kind == Promise::Kind::LabelValue) {
            holds = model.labels_taken.count(static_cast<int>(p.json)) == 0;
        }
        if (holds) gone.emplace_back(p.marker, promised_as(p.kind));
    }
    // Each string of a JSON text no match entered or left, judged on its own: what the rules take
    // of its decoded text.
    for (std::size_t j = 0; j < c.jsons.size(); ++j) {
        const JsonText& json = c.jsons[j];
        if (model.reached.count(static_cast<int>(j)) != 0) continue;
        for (const auto& [from, to] : string_bodies(c.text, json)) {
            const std::string_view body = std::string_view(c.text).substr(from, to - from);
            const std::string decoded = json_decoded(body);
            std::vector<std::string> in;
            for (std::size_t k = json.markers_from; k < json.markers_to; ++k)
                if (decoded.find(c.markers.all()[k]) != std::string::npos)
                    in.push_back(c.markers.all()[k]);
            if (in.empty()) continue;
            const std::string left = rules_over_string(decoded);
            for (const auto& m : in)
                if (left.find(m) == std::string::npos)
                    gone.emplace_back(
                        m, "a JSON string's decoded text: \"" + std::string(body) + "\"");
            // A pair the key set names after a blank ("… API_TOKEN=MK"), of which the rules of
            // record took nothing over the raw text (its blank included) nor over the decoded
            // one: the agent takes its value.
            for (const auto& m : in) {
                const std::string pair = " API_TOKEN=" + m;
                const std::size_t at = c.text.find(pair, from);
                if (at == std::string::npos || at + pair.size() > to ||
                    left.find(pair) == std::string::npos ||
                    std::find(model.touched.begin() + static_cast<long>(at),
                              model.touched.begin() + static_cast<long>(at + pair.size()),
                              true) != model.touched.begin() + static_cast<long>(at + pair.size()))
                    continue;
                gone.emplace_back(m, "a pair the key set names, in a JSON string");
            }
            // A JSON text it holds, each of its strings judged on its own, whether or not a
            // match began in the string or ran out of one of the JSON text's strings.
            if (holds_json(decoded)) taken_in_strings(decoded, 1, in, gone);
            // What the rules of record left of the string, as they wrote it, judged again as a
            // string (a JSON text in it string by string).
            const auto rest = model.left.find(from);
            if (rest == model.left.end()) continue;
            const std::string again = json_decoded(rest->second);
            std::vector<std::string> still;
            for (const auto& m : in)
                if (again.find(m) != std::string::npos) still.push_back(m);
            const std::string said =
                "what the rules left of a JSON string: \"" + rest->second + "\"";
            if (holds_json(again)) {
                taken_in_strings(again, 1, still, gone, said);
                continue;
            }
            const std::string judged = rules_over_string(again);
            for (const auto& m : still)
                if (judged.find(m) == std::string::npos) gone.emplace_back(m, said);
        }
    }
    std::set<std::string> told;
    for (const auto& [m, why] : gone) {
        // A character written as an escape stands in the output as itself or as that escape.
        const auto escape = c.escaped.find(m);
        const bool clear =
            output.find(m) != std::string::npos ||
            (escape != c.escaped.end() && output.find(escape->second) != std::string::npos);
        if (clear && told.insert(m).second) faults.push_back("in clear (" + why + "): " + m);
    }
    for (const auto& label : c.kept_labels)
        if (output.find(label) == std::string::npos && label_stays(c, model, label))
            faults.push_back("label lost: \"" + label + "\"");
    for (std::size_t j = 0; j < c.jsons.size(); ++j) {
        const JsonText& json = c.jsons[j];
        if (json.label || model.reached.count(static_cast<int>(j)) != 0) continue;
        const std::string was = c.text.substr(json.from, json.to - json.from);
        const std::string opening =
            was[0] == '[' ? "[\"" + json.id + "\"" : "{\"rid\":\"" + json.id + "\"";
        const std::size_t at = output.find(opening);
        if (at == std::string::npos) {
            faults.push_back("JSON text gone: " + was);
            continue;
        }
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        while (end > at &&
               (output[end - 1] == '\r' || output[end - 1] == ' ' || output[end - 1] == '\t'))
            --end;
        const std::string is = output.substr(at, end - at);
        if (!json_accepts(is)) {
            faults.push_back("no longer JSON: " + was + " -> " + is);
            continue;
        }
        std::string why;
        const auto parsed = nlohmann::ordered_json::parse(readable(is));
        if (!same_shape(nlohmann::ordered_json::parse(readable(was)), parsed, why))
            faults.push_back(why);
        // The JSON texts its strings hold that no match may have broken stay JSON, and so do
        // those their strings hold in turn.
        for (std::size_t i = 0; i < c.in_strings.size(); ++i) {
            const InString& in = c.in_strings[i];
            if (in.within >= 0 || in.guarded || in.from < json.from || in.to > json.to) continue;
            const std::string decoded =
                json_decoded(std::string_view(c.text).substr(in.from, in.to - in.from));
            if (!holds_json(decoded) || !left_json(c.text, in, model)) continue;
            const std::string* kept = string_starting(parsed, "{\"rid\":\"" + in.id + "\"");
            if (kept == nullptr) {
                faults.push_back("JSON text in a string gone: " + decoded);
                continue;
            }
            if (!json_accepts(*kept)) {
                faults.push_back("JSON text in a string no longer JSON: " + decoded + " -> " +
                                 *kept);
                continue;
            }
            const auto inner = nlohmann::ordered_json::parse(readable(*kept));
            for (const InString& deeper : c.in_strings) {
                if (deeper.within != static_cast<int>(i) || deeper.guarded ||
                    !left_json(c.text, deeper, model, &in))
                    continue;
                const std::string* again = string_starting(inner, "{\"rid\":\"" + deeper.id + "\"");
                if (again == nullptr)
                    faults.push_back("JSON text two strings deep gone: " + decoded);
                else if (!json_accepts(*again))
                    faults.push_back("JSON text two strings deep no longer JSON: " + decoded +
                                     " -> " + *again);
            }
        }
    }
    // Secret values a serializer wrote with escapes, in a config text held in a string of JSON
    // held in a string, in a record no match entered or left: a character the rules take over the
    // decoded text of the string holding it goes with every byte that stands for it (its escape's
    // tail after the first backslash included, the second half of a surrogate pair, doubled two
    // strings deep); where they take the value whole, only the marker and quoting stand after its
    // label, which stays ("\/" and "\u0026" have no tails of their own to look for).
    for (const PipelineCase::EscapedSecret& secret : c.escaped_secrets) {
        if (model.reached.count(static_cast<int>(secret.json)) != 0) continue;
        const JsonText& json = c.jsons[secret.json];
        std::set<std::string> taken;
        escapes_taken(std::string_view(c.text).substr(json.from, json.to - json.from), 0,
                      secret.chars, taken);
        for (const auto& [ch, tail] : secret.chars)
            if (taken.count(ch) != 0 &&
                (output.find(ch) != std::string::npos || output.find(tail) != std::string::npos))
                faults.push_back("escape in clear after \"" + secret.label + "\": " + tail);
        if (rules_over_string(secret.text).find(secret.label + "\"<REDACTED>\"") ==
            std::string::npos)
            continue;
        std::size_t at = output.find(secret.label);
        if (at == std::string::npos)
            faults.push_back("label gone before an escaped value: \"" + secret.label + "\"");
        for (; at != std::string::npos; at = output.find(secret.label, at + 1))
            if (!only_redacted(output, at + secret.label.size()))
                faults.push_back("more than the marker after \"" + secret.label +
                                 "\": " + output.substr(at, 80));
    }
    return faults;
}

}  // namespace redaction_oracle
