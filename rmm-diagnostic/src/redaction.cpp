#include "rmm_diagnostic/redaction.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include "distinct_name.hpp"
#include "quoted.hpp"
#include "rmm_diagnostic/secret_keys.hpp"
#include "spliced.hpp"

namespace rmm_diagnostic::redaction {

namespace {

// The characters with the Unicode White_Space property.
constexpr std::string_view kWhiteSpace =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Where a rule applies besides free text (RedactionRule).
enum class Use {
    Anywhere,
    YamlLines,   // not in JSON string values
    JsonMember,  // also to a secret-named member of a JSON text
};

struct RuleText {
    const char* name;
    const char* pattern;
    const char* replacement;
    Use use = Use::Anywhere;
};

// Every PEM private-key block, wherever its lines stand (one that never ends runs to the end of
// its text: the whole text, or the JSON string it begins in), and a secret YAML value in single
// quotes with the '' escape; then the nine rules of record, then the further credential forms
// this agent also removes.
constexpr RuleText kDefaultRules[] = {
    {"pem_private_key",
     R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----|\z))re",
     "<REDACTED-PRIVATE-KEY>"},
    // A single-quoted YAML value holding the '' escape, whole, before the rules below stop at
    // its first quote.
    {"secret_keys_yaml_quote_escape",
     R"re((?im)^([ \t]*(?:-[ \t]+)?[A-Za-z0-9_.-]*(?:token|secrets?|secret_?key|api_?key|)re"
     R"re(private_?key|signing_?key|passw(?:or)?d|passphrase|pwd|credentials?|jwt(?:_cache|_token)?)re"
     R"re()[ \t]*:[ \t]*)'(?:[^'\n]|'')*''(?:[^'\n]|'')*')re",
     R"re($1"<REDACTED>")re", Use::YamlLines},
    {"bootstrap_token", R"re((?i)(bootstrap_token\s*[:=]\s*)(?:"[^"]*"|'[^']*'|\S+))re",
     R"re($1"<REDACTED>")re"},
    {"authorization_bearer", R"re((?i)((?:Authorization:\s*)?Bearer\s+)\S+)re", "$1<REDACTED>"},
    {"x_api_key", R"re((?i)(X-API-Key:\s*)\S+)re", "$1<REDACTED>"},
    {"jwt_cache_json", R"re("(jwt_cache|jwt_token|jwt)"\s*:\s*"[^"]*")re",
     R"re("$1":"<REDACTED>")re", Use::JsonMember},
    {"jwt_cache_yaml", R"re((?m)^(\s*)(jwt_cache|jwt_token|jwt)\s*:\s*(?:"[^"]*"|'[^']*'|\S+))re",
     R"re($1$2: "<REDACTED>")re"},
    {"password_yaml", R"re((?im)^(\s*(?:password|passwd|secret)\s*:\s*)(?:"[^"]*"|'[^']*'|\S+))re",
     R"re($1"<REDACTED>")re"},
    {"nats_nkey_seed", R"re(S[UAONCX][A-Z2-7]{55,})re", "<REDACTED-NKEY-SEED>"},
    {"bare_jwt", R"re(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re", "<REDACTED-JWT>"},
    {"aws_sigv4_presigned", R"re((?i)(X-Amz-(?:Signature|Credential|Security-Token)=)[^&\s"']+)re",
     "$1<REDACTED>"},
    {"storage_sas_signature", R"re((?i)([?&]sig=)[^&\s"']+)re", "$1<REDACTED>"},
    {"storage_account_key", R"re((?i)(AccountKey=)[^;&\s"']+)re", "$1<REDACTED>"},
    {"gcs_signature", R"re((?i)(X-Goog-Signature=)[^&\s"']+)re", "$1<REDACTED>"},
    {"password_json", R"re((?i)("(?:password|passwd|secret)"\s*:\s*)"(?:[^"\\]|\\.)*")re",
     R"re($1"<REDACTED>")re", Use::JsonMember},
    {"aws_secret_access_key", R"re((?i)(AWS_SECRET_ACCESS_KEY\s*[=:]\s*)(?:"[^"]*"|'[^']*'|\S+))re",
     "$1<REDACTED>"},
    {"authorization_basic", R"re((?i)(Authorization:\s*Basic\s+)\S+)re", "$1<REDACTED>"},
    // Other authorization schemes and cookies: the rest of the line.
    {"authorization_scheme",
     R"re((?i)(Authorization:[ \t]*(?:Token|Digest|Negotiate|NTLM|ApiKey|Key|Bot|Hawk)[ \t]+)[^\r\n]+)re",
     "$1<REDACTED>"},
    {"cookie_header", R"re((?i)(\b(?:Set-)?Cookie[ \t]*:[ \t]*)[^\r\n]+)re", "$1<REDACTED>"},
    // Connection strings and key=value settings: "Password=…;", "pwd=…".
    {"connection_string_password",
     R"re((?im)((?:^|[;&?\s"'{,])(?:password|passwd|pwd|passphrase)[ \t]*=[ \t]*)[^;&\r\n"']+)re",
     "$1<REDACTED>"},
    // The user name may be empty ("redis://:pw@cache").
    {"url_userinfo", R"re((://[^/\s:@]*:)[^/\s@]+@)re", "$1<REDACTED>@"},
    // A user-info without a colon on the web's and git's schemes is a token alone, as a git
    // remote carries one ("https://TOKEN@github.com/org/repo.git").
    {"url_token_userinfo", R"re((?i)(\b(?:https?|wss?|git)://)[^/\s:@?#"'<>]+@)re",
     "$1<REDACTED>@"},
    // The keys above written as quoted keys, as JSON (and YAML written as JSON) has them, each
    // with the case rule of its own rule; the value a JSON string (escapes included), a
    // single-quoted text or a bare scalar.
    {"quoted_keys",
     R"re((?i)(["'](?:(?-i:jwt_cache|jwt_token|jwt)|bootstrap_token|password|passwd|secret|x-api-key|)re"
     R"re(aws_secret_access_key|accountkey|x-amz-signature|x-amz-credential|x-amz-security-token|)re"
     R"re(x-goog-signature|sig)["']\s*:\s*)(?:"(?:[^"\\]|\\.)*"|'[^']*'|[^\s,}\]{\[][^\s,}\]]*))re",
     R"re($1"<REDACTED>")re", Use::JsonMember},
    {"authorization_basic_json", R"re((?i)(["']Authorization["']\s*:\s*["']Basic\s+)[^"'\s]+)re",
     "$1<REDACTED>", Use::JsonMember},
    // Configuration keys that hold secrets (api_token, secret_key, client_secret, apiKey,
    // private_key, ...): in YAML the value to the end of its line, as JSON a string or scalar.
    {"secret_keys_yaml",
     R"re((?im)^([ \t]*(?:-[ \t]+)?[A-Za-z0-9_.-]*(?:token|secrets?|secret_?key|api_?key|)re"
     R"re(private_?key|signing_?key|passw(?:or)?d|passphrase|pwd|credentials?)re"
     R"re()[ \t]*:[ \t]*)(?:"(?:[^"\\\n]|\\.)*"|'(?:[^'\n]|'')*'|[^\s"'|>][^\r\n]*))re",
     R"re($1"<REDACTED>")re", Use::YamlLines},
    {"secret_keys_json",
     R"re((?i)(["'][A-Za-z0-9_.-]*(?:token|secrets?|secret_?key|api_?key|private_?key|)re"
     R"re(signing_?key|passw(?:or)?d|passphrase|pwd|credentials?)["']\s*:\s*))re"
     R"re((?:"(?:[^"\\]|\\.)*"|'(?:[^']|'')*'|[^\s,}\]{\[][^\s,}\]]*))re",
     R"re($1"<REDACTED>")re", Use::JsonMember},
};

// The first and last lines of a private-key block.
constexpr const char* kKeyBegin = "-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----";
constexpr const char* kKeyEnd = "-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----";

// "$1" -> "\1" for the engine's rewrite syntax; a literal backslash is doubled.
std::string engine_rewrite(std::string_view replacement) {
    std::string out;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
            replacement[i + 1] <= '9') {
            out += '\\';
            out += replacement[++i];
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string engine_pattern(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char n = pattern[i + 1];
            ++i;
            if (n == 's' && in_class) {
                out += kWhiteSpace;
            } else if ((n == 's' || n == 'S') && !in_class) {
                out += n == 's' ? "[" : "[^";
                out += kWhiteSpace;
                out += ']';
            } else {
                out += c;
                out += n;
            }
            continue;
        }
        if (c == '[' && !in_class) {
            in_class = true;
            out += c;
            // A "]" right after "[" or "[^" is a member, not the end.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (c == ']' && in_class) in_class = false;
        out += c;
    }
    return out;
}

tl::expected<RedactionRule, error::DiagnosticError> RedactionPipeline::make_rule(
    std::string name, std::string_view pattern, std::string_view replacement) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<re2::RE2>(engine_pattern(pattern), options);
    if (!re->ok()) return tl::unexpected(error::DiagnosticError::regex(re->error()));
    return RedactionRule{std::move(name), std::move(re), engine_rewrite(replacement)};
}

// Which rules may match a text: every rule's pattern in one automaton, those that judge JSON
// string values in another; and the first and last lines of a private-key block.
struct RedactionPipeline::Screen {
    re2::RE2::Set all{RE2::Options(), RE2::UNANCHORED};
    re2::RE2::Set strings{RE2::Options(), RE2::UNANCHORED};
    re2::RE2 key_begin{kKeyBegin};
    re2::RE2 key_end{kKeyEnd};
};

tl::expected<RedactionPipeline, error::DiagnosticError> RedactionPipeline::default_pipeline() {
    RedactionPipeline p;
    auto screen = std::make_shared<Screen>();
    for (const auto& r : kDefaultRules) {
        auto rule = make_rule(r.name, r.pattern, r.replacement);
        if (!rule) return tl::unexpected(rule.error());
        rule->in_json_strings = r.use != Use::YamlLines;
        rule->json_member = r.use == Use::JsonMember;
        std::string error;
        if (screen->all.Add(rule->pattern->pattern(), &error) < 0 ||
            (rule->in_json_strings && screen->strings.Add(rule->pattern->pattern(), &error) < 0))
            return tl::unexpected(error::DiagnosticError::regex(error));
        p.rules_.push_back(std::move(*rule));
    }
    if (!screen->all.Compile() || !screen->strings.Compile())
        return tl::unexpected(error::DiagnosticError::regex("the rules do not compile together"));
    p.screen_ = std::move(screen);
    return p;
}

namespace {

// JSON texts within a text are judged as JSON to this depth of strings holding JSON texts.
constexpr int kMaxJsonInStrings = 4;
// The JSON text of a line starts at one of its first few opening brackets (a prefix may hold
// one: "agent[42]: [1]").
constexpr int kOpeningsTried = 4;

// The numbers of the rules of `set` that may match `text`, in order; none when the screen could
// not tell (its automaton ran out of memory on a long text): every rule may then.
std::optional<std::vector<int>> screened(const re2::RE2::Set& set, std::string_view text) {
    std::vector<int> matched;
    re2::RE2::Set::ErrorInfo error{};
    if (set.Match(text, &matched, &error)) {
        std::sort(matched.begin(), matched.end());
        return matched;
    }
    if (error.kind != re2::RE2::Set::kNoError) return std::nullopt;
    return matched;
}

bool is_screened_out(const std::optional<std::vector<int>>& matching, std::size_t rule) {
    return matching &&
           !std::binary_search(matching->begin(), matching->end(), static_cast<int>(rule));
}

// Whether any rule of `set` may match `text`.
bool may_match(const re2::RE2::Set& set, std::string_view text) {
    re2::RE2::Set::ErrorInfo error{};
    return set.Match(text, nullptr, &error) || error.kind != re2::RE2::Set::kNoError;
}

// Every match of the rule in `text` replaced, as the engine's global replacement does, but with
// the text's start no line's start (the text of a JSON string): a rule anchored at a line's start
// ("^password:") does not fire there. True when something was replaced.
bool replace_inside(std::string& text, const RedactionRule& rule) {
    // The text behind one character that is neither a line break nor part of a word.
    std::string context;
    context.reserve(text.size() + 1);
    context += '\x01';
    context += text;
    const re2::StringPiece whole(context);
    constexpr int kMaxGroups = 10;
    const int groups = std::min(1 + re2::RE2::MaxSubmatch(rule.replacement), kMaxGroups);
    re2::StringPiece match[kMaxGroups];
    std::string out;
    std::size_t copied = 1;
    std::size_t at = 1;
    while (at < context.size() &&
           rule.pattern->Match(whole, at, context.size(), re2::RE2::UNANCHORED, match, groups)) {
        const auto from = static_cast<std::size_t>(match[0].data() - context.data());
        const std::size_t to = from + match[0].size();
        if (to == from) {
            at = from + 1;  // no rule matches nothing; stepping on keeps the loop finite
            continue;
        }
        out.append(context, copied, from - copied);
        rule.pattern->Rewrite(&out, rule.replacement, match, groups);
        copied = to;
        at = to;
    }
    if (copied == 1) return false;
    out.append(context, copied);
    text = std::move(out);
    return true;
}

bool is_json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_json_blanks(std::string_view s, std::size_t at) {
    while (at < s.size() && is_json_blank(s[at])) ++at;
    return at;
}

// An object or array, whole: the text (blanks around it aside) is one JSON document whose
// first character is a bracket. Repeated member names are allowed.
bool is_json_document(std::string_view s) {
    const std::size_t at = skip_json_blanks(s, 0);
    if (at >= s.size() || (s[at] != '{' && s[at] != '[')) return false;
    return nlohmann::json::accept(s);
}

// Where a JSON text stands in its line or in the whole text.
struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
};

// A line's JSON text: from one of its first "{" (or "[") to its last "}" (or "]"), blanks and a
// carriage return after it left out.
std::optional<Span> json_in_line(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        --end;
    if (end == 0 || (line[end - 1] != '}' && line[end - 1] != ']')) return std::nullopt;
    const char opening = line[end - 1] == '}' ? '{' : '[';
    std::size_t from = line.find(opening);
    for (int tried = 0; from < end && tried < kOpeningsTried; ++tried) {
        if (nlohmann::json::accept(line.substr(from, end - from))) return Span{from, end};
        from = line.find(opening, from + 1);
    }
    return std::nullopt;
}

// The private-key blocks of a text that begin outside its JSON texts (a block in a JSON string
// is its string's): each from its first line to its last wherever that stands, a JSON text
// holding the last line going with the block, or to the end of the text.
std::vector<Span> key_blocks(std::string_view s, const std::vector<Span>& jsons,
                             const re2::RE2& begin, const re2::RE2& end) {
    std::vector<Span> blocks;
    std::size_t j = 0;  // the first JSON text that does not end before `at`
    constexpr std::string_view kOpening = "-----BEGIN ";
    for (std::size_t at = s.find(kOpening); at != std::string_view::npos;
         at = s.find(kOpening, at)) {
        while (j < jsons.size() && jsons[j].to <= at) ++j;
        if (j < jsons.size() && jsons[j].from <= at) {
            at = jsons[j].to;
            continue;
        }
        re2::StringPiece line;
        if (!begin.Match(s, at, s.size(), re2::RE2::ANCHOR_START, &line, 1)) {
            at += kOpening.size();
            continue;
        }
        Span block{at, s.size()};
        if (end.Match(s, at + line.size(), s.size(), re2::RE2::UNANCHORED, &line, 1)) {
            block.to = static_cast<std::size_t>(line.data() - s.data()) + line.size();
            for (std::size_t k = j; k < jsons.size() && jsons[k].from < block.to; ++k)
                block.to = std::max(block.to, jsons[k].to);
        }
        blocks.push_back(block);
        at = block.to;
    }
    return blocks;
}

// Just after the closing quote of the string opening at `at` of a valid JSON text.
std::size_t json_string_end(std::string_view s, std::size_t at) {
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

// Just after the value starting at `at` of a valid JSON text.
std::size_t json_value_end(std::string_view s, std::size_t at) {
    const char c = s[at];
    if (c == '"') return json_string_end(s, at);
    if (c == '{' || c == '[') {
        int depth = 0;
        for (std::size_t i = at; i < s.size(); ++i) {
            const char d = s[i];
            if (d == '"') {
                i = json_string_end(s, i) - 1;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if ((d == '}' || d == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return s.size();
    }
    std::size_t i = at;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_json_blank(s[i])) ++i;
    return i;
}

// The text of a JSON string literal (quotes included, valid).
std::string json_string_text(std::string_view literal) {
    const std::string_view body = literal.substr(1, literal.size() - 2);
    if (body.find('\\') == std::string_view::npos) return std::string(body);
    return decode_quoted(body, '"');
}

std::string json_string_literal(std::string_view text) {
    std::string literal;
    rmm_base::json::append_string(literal, text);
    return literal;
}

// The names of the members of the object opening at `at` of a valid JSON text.
std::set<std::string> names_of_object(std::string_view s, std::size_t at) {
    std::set<std::string> names;
    std::size_t i = skip_json_blanks(s, at + 1);
    while (i < s.size() && s[i] == '"') {
        const std::size_t end = json_string_end(s, i);
        names.insert(json_string_text(s.substr(i, end - i)));
        const std::size_t value = skip_json_blanks(s, skip_json_blanks(s, end) + 1);
        i = skip_json_blanks(s, json_value_end(s, value));
        if (i >= s.size() || s[i] != ',') break;
        i = skip_json_blanks(s, i + 1);
    }
    return names;
}

// The value of a member ("name": value) of a JSON text, when the member is valid JSON.
std::optional<std::string_view> member_value(std::string_view member) {
    std::string object = "{";
    object += member;
    object += '}';
    if (member.empty() || member[0] != '"' || !nlohmann::json::accept(object)) return std::nullopt;
    std::size_t at = skip_json_blanks(member, json_string_end(member, 0));
    if (at >= member.size() || member[at] != ':') return std::nullopt;
    at = skip_json_blanks(member, at + 1);
    return member.substr(at);
}

// A string that is one "name: value" pair alone, its value one word ("ldap_bind_pass: X"): a
// pair, not prose. A label followed by more words ("read creds: No such file") is an error
// chain or prose.
bool is_one_pair(std::string_view s) {
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    std::size_t name = skip_json_blanks(s, 0);
    std::size_t name_end = colon;
    while (name_end > name && is_json_blank(s[name_end - 1])) --name_end;
    if (name_end == name) return false;
    for (std::size_t i = name; i < name_end; ++i) {
        const char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    }
    const std::size_t value = skip_json_blanks(s, colon + 1);
    std::size_t value_end = s.size();
    while (value_end > value && is_json_blank(s[value_end - 1])) --value_end;
    if (value == value_end) return false;
    for (std::size_t i = value; i < value_end; ++i)
        if (is_json_blank(s[i])) return false;
    return true;
}

// Stand-ins for a text's JSON texts while its free text is judged. Each is a word of
// private-use characters of one block of 64 that the text does not use: one opens it, ten are
// the digits of its number, one closes it; then, when its JSON text holds a double quote (its
// names and strings are written in them), a double quote followed by a character of the block
// that tells it is the stand-in's. No rule's match starts inside one or ends inside its word
// (none of its characters is a blank, a letter or a digit), so a rule or pair whose value
// reaches a stand-in takes its word whole, and the JSON text it stands for with it; a value in
// double quotes opened before it closes at its quote, as it would at its JSON text's first one,
// and takes it too. (A value in single quotes does not close in a JSON text: its single quotes
// lie in strings the rules change.)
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

std::string RedactionPipeline::free_text(std::string text) const {
    auto matching = screened(screen_->all, text);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (is_screened_out(matching, i)) continue;
        // A replacement may make a later rule match where none did.
        if (re2::RE2::GlobalReplace(&text, *rules_[i].pattern, rules_[i].replacement) > 0)
            matching = screened(screen_->all, text);
    }
    // Last, every "NAME=VALUE" (URL query parameters included) and "name: value" whose name
    // is a secret key ("API_TOKEN=…", "?token=…", "smtp_pass: …", "\"session_id\":…").
    redact_secret_names(text);
    return text;
}

// A member named by a secret key: a scalar value as the rules for JSON members write it, when
// they do and what they write is a redacted member; otherwise (and for an object or array)
// the value becomes "<REDACTED>", the member's name and spacing as written.
std::string RedactionPipeline::secret_member(std::string_view member, std::size_t value_at) const {
    const std::string_view value = member.substr(value_at);
    if (already_redacted(value)) return std::string(member);
    if (value[0] != '{' && value[0] != '[') {
        std::string written(member);
        for (const auto& rule : rules_) {
            if (!rule.json_member || !rule.pattern->Match(written, 0, written.size(),
                                                          re2::RE2::ANCHOR_START, nullptr, 0))
                continue;
            re2::RE2::Replace(&written, *rule.pattern, rule.replacement);
        }
        if (written != member) {
            const auto v = member_value(written);
            if (v && already_redacted(*v)) return written;
        }
    }
    std::string out(member.substr(0, value_at));
    out += '"';
    out += kRedacted;
    out += '"';
    return out;
}

// The text of a member name or string value of a JSON text, redacted; none when nothing in it
// is.
std::optional<std::string> RedactionPipeline::json_string(std::string_view value, int depth) const {
    if (depth < kMaxJsonInStrings && is_json_document(value)) {
        std::string judged = json_text(value, depth + 1);
        if (judged == value) return std::nullopt;
        return judged;
    }
    const bool rules = may_match(screen_->strings, value);
    const bool assignments = value.find('=') != std::string_view::npos;
    const bool pair = is_one_pair(value);
    if (!rules && !assignments && !pair) return std::nullopt;
    std::string out(value);
    if (rules)
        for (const auto& rule : rules_)
            if (rule.in_json_strings) replace_inside(out, rule);
    if (assignments) out = redact_secret_assignments(out);
    if (pair) out = redact_secret_pairs(out);
    if (out == value) return std::nullopt;
    return out;
}

// A valid JSON text, judged as JSON: what nothing matches stays byte for byte.
std::string RedactionPipeline::json_text(std::string_view s, int depth) const {
    Spliced out(s);
    // The open collections, innermost last; an object's names are read once one of them
    // changes, so that a changed name is told apart from the others.
    struct Open {
        bool object = false;
        std::size_t at = 0;
        std::optional<std::set<std::string>> names;
    };
    std::vector<Open> open;
    // A changed name, numbered where it would repeat a name of its object.
    const auto distinct = [&s](Open& object, const std::string& name) {
        if (!object.names) object.names = names_of_object(s, object.at);
        return distinct_name(name, *object.names);
    };
    bool expect_name = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '{' || c == '[') {
            open.push_back(Open{c == '{', i, std::nullopt});
            expect_name = c == '{';
            ++i;
        } else if (c == '}' || c == ']') {
            if (!open.empty()) open.pop_back();
            expect_name = false;
            ++i;
        } else if (c == ',') {
            expect_name = !open.empty() && open.back().object;
            ++i;
        } else if (c == '"') {
            const std::size_t end = json_string_end(s, i);
            const std::string text = json_string_text(s.substr(i, end - i));
            auto judged = json_string(text, depth);
            if (!expect_name) {
                if (judged) out.replace(i, end, json_string_literal(*judged));
                i = end;
                continue;
            }
            // A member's name: it passes the rules as a value does; a secret one's value goes.
            expect_name = false;
            const std::size_t colon = skip_json_blanks(s, end);
            const std::size_t value = skip_json_blanks(s, colon + 1);
            std::string name;
            if (judged) name = json_string_literal(distinct(open.back(), *judged));
            if (value < s.size() && is_secret_key(text)) {
                const std::size_t value_end = json_value_end(s, value);
                std::string member = judged ? name : std::string(s.substr(i, end - i));
                const std::size_t value_at = member.size() + (value - end);
                member.append(s.substr(end, value_end - end));
                std::string written = secret_member(member, value_at);
                if (written != s.substr(i, value_end - i)) out.replace(i, value_end, written);
                i = value_end;
            } else {
                if (judged) out.replace(i, end, name);
                i = value;
            }
        } else {
            ++i;
        }
    }
    auto written = std::move(out).finish();
    return written ? std::move(*written) : std::string(s);
}

std::string RedactionPipeline::apply(std::string_view text) const {
    std::string valid =
        rmm_base::text::is_utf8(text) ? std::string(text) : rmm_base::text::to_utf8_lossy(text);
    const std::string_view s = valid;
    if (is_json_document(s)) return json_text(s, 0);
    std::vector<Span> jsons;
    for (std::size_t start = 0; start < s.size();) {
        const std::size_t nl = s.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
        if (auto json = json_in_line(s.substr(start, end - start)))
            jsons.push_back(Span{start + json->from, start + json->to});
        start = end + 1;
    }
    const auto stand_ins = jsons.empty() ? std::nullopt : StandIns::for_text(s);
    // A text that uses every block of stand-ins is judged as free text whole: its JSON texts may
    // lose their form, never their secrets.
    if (!stand_ins) return free_text(std::move(valid));
    // The free text as one text, each private-key block that begins in it gone whole wherever its
    // lines stand (JSON lines among them), each JSON text standing in as one word.
    const std::vector<Span> blocks = key_blocks(s, jsons, screen_->key_begin, screen_->key_end);
    std::vector<std::string_view> texts;
    texts.reserve(jsons.size());
    std::string free;
    free.reserve(s.size());
    std::size_t copied = 0;
    auto block = blocks.begin();
    const auto blocks_before = [&](std::size_t at) {
        for (; block != blocks.end() && block->from < at; ++block) {
            free.append(s.substr(copied, block->from - copied));
            free += "<REDACTED-PRIVATE-KEY>";
            copied = block->to;
        }
    };
    for (const Span& json : jsons) {
        blocks_before(json.from);
        if (json.from < copied) continue;  // in a block
        free.append(s.substr(copied, json.from - copied));
        texts.push_back(s.substr(json.from, json.to - json.from));
        stand_ins->append(free, texts.size() - 1, texts.back());
        copied = json.to;
    }
    blocks_before(s.size());
    free.append(s.substr(copied));
    free = free_text(std::move(free));
    // Each stand-in left gives way to its JSON text, judged as JSON; one that a rule or pair took
    // took its JSON text with it.
    return stand_ins->replace(free, texts, [&](std::size_t n) { return json_text(texts[n], 0); });
}

}  // namespace rmm_diagnostic::redaction
