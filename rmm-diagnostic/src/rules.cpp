// The rules: the nine of record and the further credential forms this agent removes, each a
// pattern with its replacement, in their order; the screen that tells which may match a text;
// a rule run over a JSON string's text. Which texts they run over, and what else judges a text,
// is the pipeline's (pipeline.cpp, json_texts.cpp, free_text.cpp).
#include "rules.hpp"

#include <algorithm>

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
    bool of_record = false;
    // The rule's head (RedactionRule::head): the pattern to the first character of its tail, which
    // matches wherever one character of the tail does; none when the pattern has no tail to spare.
    const char* head = nullptr;
};

// Every PEM private-key block, wherever its lines stand (one that never ends runs to the end of
// its text: the whole text, or the JSON string it begins in), then the nine rules of record: these
// ten run first over the raw whole text (rules_of_record.cpp). Then a secret YAML value in single
// quotes with the '' escape, and the further credential forms this agent also removes.
constexpr RuleText kDefaultRules[] = {
    {"pem_private_key",
     R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----|\z))re",
     "<REDACTED-PRIVATE-KEY>", Use::Anywhere, true,
     // The tail always matches: the END line, or the end of the text.
     R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----)re"},
    // A single-quoted YAML value holding the '' escape, whole: as written, or what the rules of
    // record left of it after its first quote (`password: "<REDACTED>"'rest'`).
    {"secret_keys_yaml_quote_escape",
     R"re((?im)^([ \t]*(?:-[ \t]+)?[A-Za-z0-9_.-]*(?:token|secrets?|secret_?key|api_?key|)re"
     R"re(private_?key|signing_?key|passw(?:or)?d|passphrase|pwd|credentials?|jwt(?:_cache|_token)?)re"
     R"re()[ \t]*:[ \t]*)(?:'(?:[^'\n]|'')*''(?:[^'\n]|'')*'|"<REDACTED>"'(?:[^'\n]|'')*'))re",
     R"re($1"<REDACTED>")re", Use::YamlLines},
    {"bootstrap_token", R"re((?i)(bootstrap_token\s*[:=]\s*)(?:"[^"]*"|'[^']*'|\S+))re",
     R"re($1"<REDACTED>")re", Use::Anywhere, true, R"re((?i)bootstrap_token\s*[:=]\s*\S)re"},
    {"authorization_bearer", R"re((?i)((?:Authorization:\s*)?Bearer\s+)\S+)re", "$1<REDACTED>",
     Use::Anywhere, true, R"re((?i)(?:Authorization:\s*)?Bearer\s+\S)re"},
    {"x_api_key", R"re((?i)(X-API-Key:\s*)\S+)re", "$1<REDACTED>", Use::Anywhere, true,
     R"re((?i)X-API-Key:\s*\S)re"},
    {"jwt_cache_json", R"re("(jwt_cache|jwt_token|jwt)"\s*:\s*"[^"]*")re",
     R"re("$1":"<REDACTED>")re", Use::JsonMember, true},
    {"jwt_cache_yaml", R"re((?m)^(\s*)(jwt_cache|jwt_token|jwt)\s*:\s*(?:"[^"]*"|'[^']*'|\S+))re",
     R"re($1$2: "<REDACTED>")re", Use::Anywhere, true,
     R"re((?m)^\s*(?:jwt_cache|jwt_token|jwt)\s*:\s*\S)re"},
    {"password_yaml", R"re((?im)^(\s*(?:password|passwd|secret)\s*:\s*)(?:"[^"]*"|'[^']*'|\S+))re",
     R"re($1"<REDACTED>")re", Use::Anywhere, true,
     R"re((?im)^\s*(?:password|passwd|secret)\s*:\s*\S)re"},
    {"nats_nkey_seed", R"re(S[UAONCX][A-Z2-7]{55,})re", "<REDACTED-NKEY-SEED>", Use::Anywhere, true,
     R"re(S[UAONCX][A-Z2-7]{55})re"},
    {"bare_jwt", R"re(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re", "<REDACTED-JWT>",
     Use::Anywhere, true, R"re(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-])re"},
    {"aws_sigv4_presigned", R"re((?i)(X-Amz-(?:Signature|Credential|Security-Token)=)[^&\s"']+)re",
     "$1<REDACTED>", Use::Anywhere, true,
     R"re((?i)X-Amz-(?:Signature|Credential|Security-Token)=[^&\s"'])re"},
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

tl::expected<RedactionPipeline, error::DiagnosticError> RedactionPipeline::default_pipeline() {
    RedactionPipeline p;
    auto screen = std::make_shared<Screen>();
    for (const auto& r : kDefaultRules) {
        auto rule = make_rule(r.name, r.pattern, r.replacement);
        if (!rule) return tl::unexpected(rule.error());
        rule->in_json_strings = r.use != Use::YamlLines;
        rule->json_member = r.use == Use::JsonMember;
        rule->of_record = r.of_record;
        if (r.head != nullptr) {
            auto head = make_rule(r.name, r.head, "");
            if (!head) return tl::unexpected(head.error());
            rule->head = std::move(head->pattern);
        }
        std::string error;
        if (screen->all.Add(rule->pattern->pattern(), &error) < 0 ||
            (rule->in_json_strings && screen->strings.Add(rule->pattern->pattern(), &error) < 0) ||
            (rule->of_record && screen->record.Add(rule->pattern->pattern(), &error) < 0) ||
            (rule->json_member && screen->members.Add(rule->pattern->pattern(), &error) < 0))
            return tl::unexpected(error::DiagnosticError::regex(error));
        if (rule->in_json_strings) screen->in_strings.push_back(p.rules_.size());
        if (rule->json_member) screen->for_members.push_back(p.rules_.size());
        if (rule->of_record) screen->of_record.push_back(p.rules_.size());
        p.rules_.push_back(std::move(*rule));
    }
    if (!screen->all.Compile() || !screen->strings.Compile() || !screen->record.Compile() ||
        !screen->members.Compile())
        return tl::unexpected(error::DiagnosticError::regex("the rules do not compile together"));
    p.screen_ = std::move(screen);
    return p;
}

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

bool may_match(const re2::RE2::Set& set, std::string_view text) {
    re2::RE2::Set::ErrorInfo error{};
    return set.Match(text, nullptr, &error) || error.kind != re2::RE2::Set::kNoError;
}

bool is_screened_out(const std::optional<std::vector<int>>& matching, std::size_t rule) {
    return matching &&
           !std::binary_search(matching->begin(), matching->end(), static_cast<int>(rule));
}

std::string behind_sentinel(std::string_view text) {
    std::string context;
    context.reserve(text.size() + 1);
    context += kSentinel;
    context += text;
    return context;
}

Replacing::Replacing(const RedactionRule& rule)
    : rule_(rule), count_(std::min(1 + re2::RE2::MaxSubmatch(rule.replacement), kMaxGroups)) {}

bool Replacing::match(std::string_view context, std::size_t at, bool anchored) {
    base_ = context.data();
    return rule_.pattern->Match(
        re2::StringPiece(context.data(), context.size()), at, context.size(),
        anchored ? re2::RE2::ANCHOR_START : re2::RE2::UNANCHORED, groups_, count_);
}

std::optional<std::size_t> Replacing::head_at_or_after(std::string_view text,
                                                       std::size_t at) const {
    const re2::RE2& head = rule_.head ? *rule_.head : *rule_.pattern;
    re2::StringPiece found;
    if (!head.Match(re2::StringPiece(text.data(), text.size()), at, text.size(),
                    re2::RE2::UNANCHORED, &found, 1))
        return std::nullopt;
    return static_cast<std::size_t>(found.data() - text.data());
}

void Replacing::write(std::string& out) const {
    rule_.pattern->Rewrite(&out, rule_.replacement, groups_, count_);
}

bool replace_after_sentinel(std::string& context, const RedactionRule& rule,
                            std::vector<std::size_t>* from, bool same_ends_kept) {
    Replacing replacing(rule);
    std::string out;
    std::vector<std::size_t> out_from;
    // Reserved when the first match is found: a text the rule leaves alone costs no copy.
    const auto reserve = [&] {
        if (out.capacity() >= context.size()) return;
        out.reserve(context.size());
        if (from != nullptr) out_from.reserve(context.size());
    };
    const bool any = replace_each(
        replacing, context.size(),
        [&](std::size_t at) {
            return replacing.match(context, std::max<std::size_t>(at, 1), false);
        },
        [&](std::size_t a, std::size_t b) {
            reserve();
            out.append(context, a, b - a);
            if (from != nullptr)
                out_from.insert(out_from.end(), from->begin() + static_cast<std::ptrdiff_t>(a),
                                from->begin() + static_cast<std::ptrdiff_t>(b));
        },
        [&] {
            const std::size_t at = out.size();
            replacing.write(out);
            if (from == nullptr) return;
            out_from.resize(out.size(), kWrittenByte);
            if (!same_ends_kept) return;
            const std::size_t start = replacing.start();
            const std::size_t end = replacing.end();
            const std::size_t written = out.size() - at;
            const std::size_t most = std::min(written, end - start);
            std::size_t head = 0;
            while (head < most && out[at + head] == context[start + head]) {
                out_from[at + head] = (*from)[start + head];
                ++head;
            }
            for (std::size_t tail = 1;
                 head + tail <= most && out[out.size() - tail] == context[end - tail]; ++tail)
                out_from[out.size() - tail] = (*from)[end - tail];
        });
    // A rule that wrote again what it matched ("Bearer <REDACTED>") changed nothing.
    if (!any || out == context) return false;
    context = std::move(out);
    if (from != nullptr) *from = std::move(out_from);
    return true;
}

}  // namespace rmm_diagnostic::redaction
