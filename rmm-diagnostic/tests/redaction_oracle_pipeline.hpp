// An oracle for the bundle's redaction of pipeline texts, shared by its property test and a fuzz
// target: texts generated from a source of choices, and what the pipeline's output must then hold.
//
// Pipeline texts: free text, journal lines with JSON records behind journalctl's prefix, bare
// JSON lines, secret labels before JSON texts, private-key blocks (JSON lines inside), quoted
// values left open over lines, member names and string values at depth, strings holding JSON,
// URLs and connection strings, with marker secrets. What must be gone is told by the redaction
// rules of record, written here as they are given (not taken from the pipeline's own table), run
// over the whole text in their order, with the agent's rule for private-key blocks before them (a
// block goes to its end wherever its lines stand; one that never ends runs to the end of the text),
// and with JSON texts as units, as the pipeline judges them: a match that starts inside a JSON
// string ends with that string, a match from outside that reaches into a JSON text takes it whole,
// and a value in single quotes opened outside does not close at a single quote inside one. Besides:
// every marker of a JSON text that is the value of a secret label. Every JSON text that no match
// left or entered stays JSON, with as many members at every depth and its plain names as they were.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// A text with, for each byte, the JSON text and the JSON string body it lies in (-1: none).
struct Annotated {
    std::string s;
    std::vector<int> json;
    std::vector<int> body;
};

// Where a case's JSON texts stand in its text.
struct JsonText {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string id;      // the record's "rid", or its array's first item
    bool label = false;  // the value of a secret label: every marker of it goes
};

inline Annotated annotate(const std::string& text, const std::vector<JsonText>& jsons) {
    Annotated a{text, std::vector<int>(text.size(), -1), std::vector<int>(text.size(), -1)};
    int bodies = 0;
    for (std::size_t j = 0; j < jsons.size(); ++j) {
        for (std::size_t i = jsons[j].from; i < jsons[j].to; ++i) a.json[i] = static_cast<int>(j);
        for (std::size_t i = jsons[j].from; i < jsons[j].to; ++i) {
            if (text[i] != '"') continue;
            std::size_t k = i + 1;
            for (; k < jsons[j].to && text[k] != '"'; ++k)
                if (text[k] == '\\') ++k;
            for (std::size_t b = i + 1; b < k; ++b) a.body[b] = bodies;
            ++bodies;
            i = k;
        }
    }
    return a;
}

// The leftmost match of the rule in `a` from `pos`, its groups in `m`, where a match that starts
// outside the JSON texts does not see their single quotes (`masked`, when the rule has any):
// single-quoted values do not close in a JSON text. False when there is none.
inline bool next_match(const Rule& rule, const Annotated& a, const std::string* masked,
                       std::size_t pos, std::vector<re2::StringPiece>& m) {
    const int groups = static_cast<int>(m.size());
    const re2::StringPiece real(a.s);
    if (masked == nullptr)
        return rule.pattern->Match(real, pos, a.s.size(), RE2::UNANCHORED, m.data(), groups);
    // Outside: on the masked text, starting outside the JSON texts.
    std::vector<re2::StringPiece> outside(m.size());
    std::optional<std::size_t> out_at;
    for (std::size_t from = pos;
         from < a.s.size() &&
         rule.pattern->Match(*masked, from, a.s.size(), RE2::UNANCHORED, outside.data(), groups);) {
        const auto at = static_cast<std::size_t>(outside[0].data() - masked->data());
        if (a.json[at] < 0) {
            out_at = at;
            break;
        }
        from = at;
        while (from < a.s.size() && a.json[from] >= 0) ++from;
    }
    // Inside: on the text itself, starting inside a JSON text.
    std::vector<re2::StringPiece> inside(m.size());
    std::optional<std::size_t> in_at;
    for (std::size_t from = pos;
         from < a.s.size() &&
         rule.pattern->Match(real, from, a.s.size(), RE2::UNANCHORED, inside.data(), groups);) {
        const auto at = static_cast<std::size_t>(inside[0].data() - a.s.data());
        if (a.json[at] >= 0) {
            in_at = at;
            break;
        }
        from = at + 1;
        while (from < a.s.size() && a.json[from] < 0) ++from;
    }
    if (!out_at && !in_at) return false;
    if (out_at && (!in_at || *out_at < *in_at)) {
        // The same places of the text itself (a match outside the JSON texts reads the same there).
        for (std::size_t g = 0; g < m.size(); ++g)
            m[g] = outside[g].data() == nullptr
                       ? re2::StringPiece()
                       : re2::StringPiece(a.s.data() + (outside[g].data() - masked->data()),
                                          outside[g].size());
    } else {
        m = inside;
    }
    return true;
}

// The text after the rules of record, each run over the whole text in turn; a match starting in
// a JSON string's body ends with that body, one from outside that reaches into a JSON text takes
// it whole. `reached` receives the JSON texts a match left or entered.
inline std::string run_rules(Annotated a, std::set<int>& reached) {
    for (const Rule& rule : rules_of_record()) {
        const int groups = 1 + RE2::MaxSubmatch(rule.rewrite);
        std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
        std::optional<std::string> masked;
        if (rule.pattern->pattern().find('\'') != std::string::npos) {
            masked = a.s;
            for (std::size_t i = 0; i < a.s.size(); ++i)
                if (a.json[i] >= 0 && (*masked)[i] == '\'') (*masked)[i] = '\x01';
        }
        Annotated out;
        std::size_t copied = 0;
        std::size_t pos = 0;
        const re2::StringPiece whole(a.s);
        while (pos < a.s.size() && next_match(rule, a, masked ? &*masked : nullptr, pos, m)) {
            const auto start = static_cast<std::size_t>(m[0].data() - a.s.data());
            std::size_t end = start + m[0].size();
            const int body = a.body[start];
            if (body >= 0) {
                std::size_t body_end = start;
                while (body_end < a.s.size() && a.body[body_end] == body) ++body_end;
                if (end > body_end && !rule.pattern->Match(whole, start, body_end,
                                                           RE2::ANCHOR_START, m.data(), groups)) {
                    pos = start + 1;
                    continue;
                }
                end = start + m[0].size();
            }
            if (end == start) {
                pos = start + 1;
                continue;
            }
            // A match from outside the JSON texts that reaches into one takes it whole.
            if (a.json[start] < 0 && a.json[end - 1] >= 0)
                while (end < a.s.size() && a.json[end] == a.json[end - 1]) ++end;
            // A match that leaves its JSON text, or enters one, breaks it.
            for (std::size_t i = start; i < end; ++i)
                if (a.json[i] != a.json[start]) {
                    if (a.json[i] >= 0) reached.insert(a.json[i]);
                    if (a.json[start] >= 0) reached.insert(a.json[start]);
                }
            out.s.append(a.s, copied, start - copied);
            out.json.insert(out.json.end(), a.json.begin() + static_cast<long>(copied),
                            a.json.begin() + static_cast<long>(start));
            out.body.insert(out.body.end(), a.body.begin() + static_cast<long>(copied),
                            a.body.begin() + static_cast<long>(start));
            std::string written;
            rule.pattern->Rewrite(&written, rule.rewrite, m.data(), groups);
            out.s += written;
            out.json.insert(out.json.end(), written.size(), a.json[start]);
            out.body.insert(out.body.end(), written.size(), body);
            copied = end;
            pos = end;
        }
        out.s.append(a.s, copied);
        out.json.insert(out.json.end(), a.json.begin() + static_cast<long>(copied), a.json.end());
        out.body.insert(out.body.end(), a.body.begin() + static_cast<long>(copied), a.body.end());
        a = std::move(out);
    }
    return a.s;
}

// --- pipeline texts ---------------------------------------------------------------------------

inline const std::string kPrefix = "2026-12-17T10:00:00+0000 host veltrane-agent-server[42]: ";

// Member names that no rule and no secret key takes: they stay as written.
inline const std::vector<std::string> kPlainNames = {"event", "msg",   "fields", "target", "level",
                                                     "count", "items", "host",   "unit",   "data"};

struct PipelineCase {
    std::string text;
    std::vector<JsonText> jsons;
    Markers markers;
    std::vector<std::string> label_markers;  // in a JSON text that is a secret label's value
};

class TextGenerator {
  public:
    TextGenerator(Choices& c, PipelineCase& out) : c_(c), out_(out) {}

    void text() {
        const std::size_t lines = 1 + c_.below(10);
        for (std::size_t i = 0; i < lines; ++i) line(i + 1 == lines);
    }

  private:
    std::string& t() { return out_.text; }

    // A blank: mostly a space, sometimes another of Unicode's.
    std::string blank() {
        static const std::vector<std::string> blanks = {
            " ", " ", " ", " ", "\t", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80"};
        return c_.pick(blanks);
    }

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

    // A secret in one of the forms the rules of record take (or the agent's own key set), with
    // its marker. `line_start`: the form may stand at a line's start.
    std::string secret_form(bool line_start) {
        const std::string m = out_.markers.make();
        switch (c_.below(line_start ? 19 : 16)) {
            case 0:
                return "bootstrap_token:" + blank() + m;
            case 1:
                return "BOOTSTRAP_TOKEN=" + m;
            case 2:
                return "bootstrap_token = '" + m + " " + out_.markers.make() + "'";
            case 3:
                return "Authorization: Bearer" + blank() + m;
            case 4:
                return "bearer " + m;
            case 5:
                return "X-API-Key:" + blank() + m;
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
                return "smtp_pass: " + m;
            case 12:
                return "API_TOKEN=" + m;
            case 13:
                return "Server=db;User Id=u;Password=" + m + ";Database=x";
            case 14:
                return "https://u:" + m + "@h.example.com/x";
            case 15:
                return "redis://:" + m + "@cache:6379/0";
            case 16:
                return "password:" + blank() + m;
            case 17:
                return "  Secret: \"" + m + " " + out_.markers.make() + "\"";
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
        std::size_t kind = c_.below(9);
        // A label left at a line's end takes the next word, blank lines between: no label there.
        const bool pending = label_pending_;
        if (pending && kind == 5) kind = 2;
        label_pending_ = false;
        const std::size_t before = t().size();
        switch (kind) {
            case 0:
            case 1:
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
            default:
                t() += "\n";
                break;
        }
        if (pending && t().size() == before + 1) label_pending_ = true;
    }

    void free_line() {
        if (c_.one_in(3)) t() += kPrefix;
        const bool at_start = c_.one_in(2);
        if (at_start) t() += secret_form(true);
        const std::size_t words = c_.below(5);
        for (std::size_t i = 0; i < words; ++i) {
            if (!t().empty() && t().back() != '\n') t() += blank();
            t() += c_.one_in(3) ? secret_form(false) : word();
        }
        // A label at the line's end, its value on the next line (no label of its own there).
        if (c_.one_in(6)) {
            t() += c_.one_in(2) ? " Bearer" : " X-API-Key:";
            label_pending_ = true;
        }
        t() += "\n";
    }

    // A quoted value left open: it closes at the next quote of its kind, whatever stands
    // between.
    void open_quote() {
        const char q = c_.one_in(2) ? '"' : '\'';
        const std::string head =
            c_.one_in(2) ? "password: " : (c_.one_in(2) ? "bootstrap_token: " : "jwt: ");
        t() += head + q + out_.markers.make() + " " + out_.markers.make() + "\n";
    }

    // One JSON text on its own line: a record behind journalctl's prefix, or bare.
    void json_line(bool record) {
        if (record) t() += kPrefix;
        json_at_line_end(false);
    }

    // A secret label (or one that is none) before a JSON text.
    void labelled_json() {
        static const std::vector<std::string> secret = {
            "bootstrap_token: ", "bootstrap_token=", "Authorization: Bearer ",
            "Bearer ",           "X-API-Key: ",      "api_token: ",
            "smtp_pass: ",       "client_secret=",   "\"password\": ",
            "x-amz-signature=",  "API_KEY = "};
        static const std::vector<std::string> at_line_start = {"password: ", "jwt: ", "secret: "};
        static const std::vector<std::string> plain = {"note: ", "status=", "event ", "\"data\": "};
        const bool prefixed = c_.one_in(2);
        if (prefixed) t() += kPrefix;
        const std::size_t kind = c_.below(prefixed ? 2 : 3);
        const bool label = kind != 0;
        if (kind == 0)
            t() += c_.pick(plain);
        else if (kind == 1)
            t() += c_.pick(secret);
        else
            t() += c_.pick(at_line_start);
        json_at_line_end(label);
    }

    // A private-key block, JSON lines inside it among the key's lines; the last line of a text
    // may leave it open.
    void key_block(bool last) {
        t() += "-----BEGIN RSA PRIVATE KEY-----\n";
        const std::size_t lines = 1 + c_.below(4);
        for (std::size_t i = 0; i < lines; ++i) {
            if (c_.one_in(3)) {
                json_line(true);
            } else {
                t() += "MII" + out_.markers.make() + "\n";
            }
        }
        if (!last || !c_.one_in(3)) t() += "-----END RSA PRIVATE KEY-----\n";
    }

    void json_at_line_end(bool label) {
        JsonText json;
        json.from = t().size();
        json.label = label;
        json.id = "r" + std::to_string(out_.jsons.size()) + "x";
        const std::size_t first_marker = out_.markers.all().size();
        if (c_.one_in(5)) {
            t() += "[\"" + json.id + "\"";
            const std::size_t items = c_.below(3);
            for (std::size_t i = 0; i < items; ++i) {
                t() += ",";
                value(1, false);
            }
            t() += "]";
        } else {
            t() += "{\"rid\":\"" + json.id + "\"";
            members(0, false, true);
            t() += "}";
        }
        json.to = t().size();
        if (label)
            for (std::size_t i = first_marker; i < out_.markers.all().size(); ++i)
                out_.label_markers.push_back(out_.markers.all()[i]);
        out_.jsons.push_back(json);
        t() += c_.one_in(6) ? " \r\n" : "\n";
    }

    // Members of an object, after one written already (`after`) or first; names apart from
    // each other.
    void members(int depth, bool inner, bool after) {
        std::set<std::string> names = {"rid"};
        const std::size_t n = c_.below(depth == 0 ? 5 : 3);
        for (std::size_t i = 0; i < n; ++i) {
            std::string name = member_name(inner);
            if (!names.insert(name).second) continue;
            if (after) t() += ",";
            after = true;
            t() += "\"" + name + "\":";
            if (c_.one_in(5)) t() += " ";
            value(depth + 1, inner);
        }
    }

    // A name: mostly plain; a secret name; a name holding a secret.
    std::string member_name(bool inner) {
        switch (c_.below(10)) {
            case 0:
                return c_.pick(std::vector<std::string>{"jwt", "jwt_token", "password", "token",
                                                        "session_id", "api_key"});
            case 1:
                return inner ? out_.markers.make() : string_text(false);
            case 2:
                return out_.markers.make();
            default:
                return c_.pick(kPlainNames);
        }
    }

    void value(int depth, bool inner) {
        const std::size_t kind = depth > 3 ? 5 + c_.below(3) : c_.below(9);
        switch (kind) {
            case 0:
                t() += "{";
                members(depth, inner, false);
                t() += "}";
                break;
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
                t() += "\"" + string_text(inner) + "\"";
                break;
            case 5:
                t() += std::to_string(c_.below(100000));
                break;
            case 6:
                t() += c_.one_in(2) ? "true" : "false";
                break;
            default:
                t() += c_.one_in(2) ? "null" : "\"" + string_text(inner) + "\"";
                break;
        }
    }

    // A string's text as JSON writes it: words, escapes among them, secret forms; each apart from
    // the next by a blank, so that no escape stands in a secret's word. In a string holding JSON
    // (`inner`) the forms that run to a blank are left out.
    std::string string_text(bool inner) {
        std::string s;
        const std::size_t n = 1 + c_.below(4);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) s += " ";
            switch (c_.below(inner ? 6 : 9)) {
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
                default:
                    s += escaped(secret_form(c_.one_in(2)));
                    break;
            }
        }
        return s;
    }

    // A string holding a JSON text, as a string writes it.
    void json_in_string(int depth) {
        std::string inner;
        std::swap(inner, t());
        t() += "{\"rid\":\"in\"";
        members(depth + 1, true, true);
        t() += "}";
        std::string json;
        std::swap(json, t());
        t() = std::move(inner);
        t() += "\"" + escaped(json) + "\"";
    }

    static std::string escaped(std::string_view text) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\t') {
                out += "\\t";
                continue;
            }
            out += c;
        }
        return out;
    }

    Choices& c_;
    PipelineCase& out_;
    bool label_pending_ = false;
};

inline PipelineCase generate_text(Choices& c) {
    PipelineCase out;
    TextGenerator(c, out).text();
    return out;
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

// What the pipeline's output breaks of the oracle; nothing when it holds.
inline std::vector<std::string> check_text(const PipelineCase& c, const std::string& output) {
    std::vector<std::string> faults;
    for (const JsonText& json : c.jsons)
        if (!nlohmann::json::accept(c.text.substr(json.from, json.to - json.from)))
            faults.push_back("generated JSON text is no JSON: " +
                             c.text.substr(json.from, json.to - json.from));
    std::set<int> reached;
    const std::string after_rules = run_rules(annotate(c.text, c.jsons), reached);
    std::set<std::string> gone(c.label_markers.begin(), c.label_markers.end());
    for (const auto& m : c.markers.all())
        if (after_rules.find(m) == std::string::npos) gone.insert(m);
    for (const auto& m : gone)
        if (output.find(m) != std::string::npos) faults.push_back("in clear: " + m);
    for (std::size_t j = 0; j < c.jsons.size(); ++j) {
        const JsonText& json = c.jsons[j];
        if (json.label || reached.count(static_cast<int>(j)) != 0) continue;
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
        while (end > at && (output[end - 1] == '\r' || output[end - 1] == ' ')) --end;
        const std::string is = output.substr(at, end - at);
        if (!nlohmann::ordered_json::accept(is)) {
            faults.push_back("no longer JSON: " + was + " -> " + is);
            continue;
        }
        std::string why;
        if (!same_shape(nlohmann::ordered_json::parse(was), nlohmann::ordered_json::parse(is), why))
            faults.push_back(why);
    }
    return faults;
}

}  // namespace redaction_oracle
