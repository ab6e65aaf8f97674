#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>
#include <vector>

namespace rmm_base::json {

namespace {

void locate(std::string_view text, std::size_t offset, ParseError& e) {
    const TextPosition at = position_of(text, offset);
    e.line = at.line;
    e.column = at.column;
}

template <typename BasicJson>
tl::expected<BasicJson, ParseError> parse_impl(std::string_view text, bool refuse_duplicates) {
    std::vector<std::set<std::string, std::less<>>> keys;
    const auto callback = [&keys, refuse_duplicates](int depth,
                                                     nlohmann::detail::parse_event_t event,
                                                     BasicJson& parsed) -> bool {
        using E = nlohmann::detail::parse_event_t;
        if (opens_too_deep(depth, event)) throw TooDeepFound{};
        switch (event) {
            case E::object_start:
                if (refuse_duplicates) keys.emplace_back();
                break;
            case E::object_end:
                if (refuse_duplicates && !keys.empty()) keys.pop_back();
                break;
            case E::key: {
                if (!refuse_duplicates) break;
                const auto& name = parsed.template get_ref<const std::string&>();
                if (!keys.empty() && !keys.back().insert(name).second) throw DuplicateFound{name};
                break;
            }
            default:
                break;
        }
        return true;
    };
    const char* furthest = text.data();
    const CountingIter first{text.data(), &furthest};
    const CountingIter last{text.data() + text.size(), &furthest};
    try {
        return BasicJson::parse(first, last, callback, /*allow_exceptions=*/true,
                                /*ignore_comments=*/false);
    } catch (const DuplicateFound& d) {
        ParseError err{ParseError::Kind::DuplicateKey, d.key, {}};
        locate(text, static_cast<std::size_t>(furthest - text.data()), err);
        return tl::unexpected(std::move(err));
    } catch (const TooDeepFound&) {
        ParseError err{ParseError::Kind::TooDeep, {}, {}};
        locate(text, static_cast<std::size_t>(furthest - text.data()), err);
        return tl::unexpected(std::move(err));
    } catch (const nlohmann::json::parse_error& e) {
        ParseError err{ParseError::Kind::Syntax, {}, exception_message(e.what())};
        locate(text, e.byte, err);
        return tl::unexpected(std::move(err));
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(
            ParseError{ParseError::Kind::Syntax, {}, exception_message(e.what())});
    } catch (const std::exception& e) {
        return tl::unexpected(ParseError{ParseError::Kind::Syntax, {}, e.what()});
    }
}

}  // namespace

TextPosition position_of(std::string_view text, std::size_t offset) noexcept {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    TextPosition at;
    at.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto nl = before.rfind('\n');
    at.column = nl == std::string_view::npos ? offset : offset - nl - 1;
    return at;
}

std::string exception_message(std::string what) {
    if (!what.empty() && what.front() == '[') {
        const auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

std::string ParseError::to_string() const {
    if (kind == Kind::DuplicateKey) return "duplicate field `" + key + "`";
    if (kind == Kind::TooDeep)
        return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return message;
}

tl::expected<Json, ParseError> parse_strict(std::string_view text) {
    return parse_impl<Json>(text, true);
}

tl::expected<OrderedJson, ParseError> parse_strict_ordered(std::string_view text) {
    return parse_impl<OrderedJson>(text, true);
}

tl::expected<Json, ParseError> parse_bounded(std::string_view text) {
    return parse_impl<Json>(text, false);
}

std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view raw) {
    std::string owned;
    std::string_view s = raw;
    if (!text::is_utf8(s)) {
        owned = text::to_utf8_lossy(s);
        s = owned;
    }
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string_view to_string(IntError e) noexcept {
    switch (e) {
        case IntError::NotInteger:
            return "not an integer";
        case IntError::OutOfRange:
            return "integer out of range";
    }
    return "not an integer";
}

}  // namespace rmm_base::json
