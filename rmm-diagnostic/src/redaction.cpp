#include "rmm_diagnostic/redaction.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <nlohmann/json.hpp>

#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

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

// Every PEM private-key block, wherever it stands (one that never ends runs to the end of the
// text), and a secret YAML value in single quotes with the '' escape; then the nine rules of
// record, then the further credential forms this agent also removes.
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

// Whether any rule may match a text: every rule's pattern in one automaton, those that judge
// JSON string values in another.
struct RedactionPipeline::Screen {
    re2::RE2::Set all{RE2::Options(), RE2::UNANCHORED};
    re2::RE2::Set strings{RE2::Options(), RE2::UNANCHORED};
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
// A longer text passes every rule without the screen (whose automaton has a memory bound).
constexpr std::size_t kMaxScreened = 64 * 1024;

// Whether a rule of `set` may match `text`: always for a long one.
bool may_match(const re2::RE2::Set& set, std::string_view text) {
    return text.size() > kMaxScreened || set.Match(text, nullptr);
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

// Where a line's JSON text stands: from its first "{" (or its first character, a "[") to
// its last "}" or "]", blanks and a carriage return after it left out.
struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
};

std::optional<Span> json_in_line(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        --end;
    if (end == 0) return std::nullopt;
    const char last = line[end - 1];
    std::size_t from = std::string_view::npos;
    if (last == '}') {
        from = line.find('{');
    } else if (last == ']') {
        from = skip_json_blanks(line, 0);
        if (line[from] != '[') from = std::string_view::npos;
    }
    if (from == std::string_view::npos || from >= end) return std::nullopt;
    if (!nlohmann::json::accept(line.substr(from, end - from))) return std::nullopt;
    return Span{from, end};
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

}  // namespace

std::string RedactionPipeline::free_text(std::string text) const {
    if (may_match(screen_->all, text))
        for (const auto& rule : rules_)
            re2::RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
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

// A string value of a JSON text, redacted; none when nothing in it is.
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
            if (rule.in_json_strings)
                re2::RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
    if (assignments) out = redact_secret_assignments(out);
    if (pair) out = redact_secret_pairs(out);
    if (out == value) return std::nullopt;
    return out;
}

// A valid JSON text, judged as JSON: what nothing matches stays byte for byte.
std::string RedactionPipeline::json_text(std::string_view s, int depth) const {
    Spliced out(s);
    std::vector<bool> in_object;  // the open collections, innermost last
    bool expect_name = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '{' || c == '[') {
            in_object.push_back(c == '{');
            expect_name = c == '{';
            ++i;
        } else if (c == '}' || c == ']') {
            if (!in_object.empty()) in_object.pop_back();
            expect_name = false;
            ++i;
        } else if (c == ',') {
            expect_name = !in_object.empty() && in_object.back();
            ++i;
        } else if (c == '"') {
            const std::size_t end = json_string_end(s, i);
            if (expect_name) {
                expect_name = false;
                const std::size_t colon = skip_json_blanks(s, end);
                const std::size_t value = skip_json_blanks(s, colon + 1);
                if (value < s.size() && is_secret_key(json_string_text(s.substr(i, end - i)))) {
                    const std::size_t value_end = json_value_end(s, value);
                    const std::string_view member = s.substr(i, value_end - i);
                    std::string written = secret_member(member, value - i);
                    if (written != member) out.replace(i, value_end, written);
                    i = value_end;
                } else {
                    i = value;
                }
                continue;
            }
            if (auto redacted = json_string(json_string_text(s.substr(i, end - i)), depth)) {
                std::string literal;
                rmm_base::json::append_string(literal, *redacted);
                out.replace(i, end, literal);
            }
            i = end;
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
    // Line by line: the JSON text of a line judged as JSON, the rest (what stands before it on
    // its line, and the lines without one) as free text, in runs as long as they go.
    std::string out;
    std::string free;
    for (std::size_t start = 0; start < s.size();) {
        const std::size_t nl = s.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
        const std::string_view line = s.substr(start, end - start);
        if (auto json = json_in_line(line)) {
            free.append(line.substr(0, json->from));
            if (!free.empty()) out += free_text(std::move(free));
            free.clear();
            out += json_text(line.substr(json->from, json->to - json->from), 0);
            free.append(line.substr(json->to));
        } else {
            free.append(line);
        }
        if (nl != std::string_view::npos) free += '\n';
        start = end + 1;
    }
    if (!free.empty()) out += free_text(std::move(free));
    return out;
}

}  // namespace rmm_diagnostic::redaction
