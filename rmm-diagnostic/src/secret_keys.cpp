// The secret key set: whether a name is a secret's, and whether a value is one the rules have
// replaced already. Where names stand in a text is left to the free text's reader
// (free_text.cpp) and the JSON texts' judge (json_texts.cpp).
#include "rmm_diagnostic/secret_keys.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "quoted.hpp"

namespace rmm_diagnostic::redaction {

namespace {

// A key's character as it is compared: separators and brackets left out, letters in lower
// case.
std::optional<char> normalised_char(char c) {
    if (c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '[' || c == ']')
        return std::nullopt;
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

std::string normalised(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key)
        if (auto kept = normalised_char(c)) out += *kept;
    return out;
}

// Whether one of the secret words stands anywhere in the normalised key: the words that may
// start at each position are looked up by its character.
bool contains_secret_word(std::string_view k) {
    static const auto by_first = [] {
        std::array<std::vector<std::string_view>, 256> table;
        for (auto word : kSecretKeyWords)
            table[static_cast<unsigned char>(word[0])].push_back(word);
        return table;
    }();
    for (std::size_t at = 0; at < k.size(); ++at)
        for (auto word : by_first[static_cast<unsigned char>(k[at])])
            if (k.substr(at).starts_with(word)) return true;
    return false;
}

}  // namespace

bool is_secret_key(std::string_view key) {
    // Keys are short: normalised on the stack, a longer one on the heap.
    char small[64];
    std::string large;
    std::string_view k;
    if (key.size() <= sizeof small) {
        std::size_t n = 0;
        for (char c : key)
            if (auto kept = normalised_char(c)) small[n++] = *kept;
        k = std::string_view(small, n);
    } else {
        large = normalised(key);
        k = large;
    }
    for (auto exact : kSecretExactKeys)
        if (k == exact) return true;
    // The endings are judged without trailing digits ("ssh_key2", "token_url2").
    std::string_view stem = k;
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.remove_suffix(1);
    bool named = false;
    for (auto ending : kSecretKeyEndings) named = named || stem.ends_with(ending);
    if (!named && !contains_secret_word(k)) return false;
    for (auto exception : kSecretKeyExceptions)
        if (k == exception) return false;
    for (auto place : kSecretKeyPlaceWords)
        if (stem.ends_with(place)) return false;
    for (auto ending : kPublicKeyEndings)
        if (stem.ends_with(ending)) return false;
    return true;
}

bool already_redacted(std::string_view v) {
    static constexpr std::string_view kSchemes[] = {
        "bearer", "basic", "token", "digest", "negotiate", "ntlm", "apikey", "key", "bot", "hawk"};
    std::size_t i = 0;
    char q = 0;
    if (i < v.size() && (v[i] == '"' || v[i] == '\'')) q = v[i++];
    std::size_t w = i;
    while (w < v.size() && ((v[w] >= 'a' && v[w] <= 'z') || (v[w] >= 'A' && v[w] <= 'Z'))) ++w;
    if (w > i && w < v.size() && is_blank(v[w])) {
        std::string word(v.substr(i, w - i));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        if (std::find(std::begin(kSchemes), std::end(kSchemes), word) != std::end(kSchemes)) {
            i = w;
            while (i < v.size() && is_blank(v[i])) ++i;
        }
    }
    if (!v.substr(i).starts_with("<REDACTED")) return false;
    i += 9;
    while (i < v.size() && ((v[i] >= 'A' && v[i] <= 'Z') || v[i] == '-')) ++i;
    if (i >= v.size() || v[i] != '>') return false;
    ++i;
    if (q != 0 && i < v.size() && v[i] == q) ++i;
    while (i < v.size() && is_blank(v[i])) ++i;
    return i == v.size();
}

}  // namespace rmm_diagnostic::redaction
