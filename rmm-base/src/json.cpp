#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace rmm_base::json {

namespace {

void locate(std::string_view text, std::size_t offset, ParseError& e) {
    const TextPosition at = position_of(text, offset);
    e.offset = offset;
    e.line = at.line;
    e.column = at.column;
}

// Builds the document from the parser's events in one pass. Refuses, while reading: a
// container opened deeper than kMaxDepth, a repeated member name (when asked), and more than
// `max_values` values. Each member name is checked against its object once: through the
// object's own map for `Json`; for `OrderedJson`, whose lookup walks its members, by a scan
// while the object is small and through a side index of its members once it grows.
template <typename BasicJson>
class DomBuilder {
  public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;
    using object_t = typename BasicJson::object_t;
    using array_t = typename BasicJson::array_t;
    static constexpr bool kOrdered = std::is_same_v<BasicJson, OrderedJson>;
    // An ordered object's members as the vector they are.
    using Members = std::conditional_t<kOrdered, OrderedJson::object_t::Container, object_t>;

    // `furthest` tells how far the parser has read `text` (see CountingIter).
    DomBuilder(bool refuse_duplicates, const ParseOptions& options, std::string_view text,
               const char* const* furthest)
        : refuse_duplicates_(refuse_duplicates),
          options_(options),
          text_(text),
          furthest_(furthest) {}

    BasicJson root;
    ParseError::Kind failed = ParseError::Kind::Syntax;
    bool stopped = false;  // by this builder (failed tells why), not by the parser
    std::string repeated;  // DuplicateKey: the name
    std::string syntax;    // the parser's description
    std::size_t syntax_at = 0;
    bool syntax_placed = false;  // whether syntax_at places it

    bool null() { return value(BasicJson(nullptr)); }
    bool boolean(bool v) { return value(BasicJson(v)); }
    bool number_integer(number_integer_t v) { return value(BasicJson(v), true); }
    bool number_unsigned(number_unsigned_t v) { return value(BasicJson(v), true); }
    bool number_float(number_float_t v, const string_t&) { return value(BasicJson(v), true); }
    bool string(string_t& v) { return value(BasicJson(std::move(v))); }
    bool binary(binary_t& v) { return value(BasicJson::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(BasicJson::value_t::object); }
    bool start_array(std::size_t) { return open(BasicJson::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (!count()) return false;
        if (open_.size() == 1 && options_.on_root_key) options_.on_root_key(name);
        Open& top = open_.back();
        if constexpr (kOrdered) {
            Members& obj = top.value->template get_ref<object_t&>();
            if (std::size_t at = find_ordered(top, obj, name); at != kNone) {
                if (refuse_duplicates_) return duplicate(name);
                obj[at].second = BasicJson();
                member_ = &obj[at].second;
                emit(Event::Kind::Key, obj[at].first);
                return true;
            }
            obj.emplace_back(std::move(name), BasicJson());
            if (top.index) top.index->insert(obj.size() - 1);
            member_ = &obj.back().second;
            emit(Event::Kind::Key, obj.back().first);
        } else {
            object_t& obj = top.value->template get_ref<object_t&>();
            auto [it, inserted] = obj.emplace(std::move(name), BasicJson());
            if (!inserted) {
                if (refuse_duplicates_) return duplicate(it->first);
                it->second = BasicJson();
            }
            member_ = &it->second;
            emit(Event::Kind::Key, it->first);
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) {
        syntax = exception_message(e.what());
        syntax_at = position;
        // Only the parser's syntax errors stand at a place in the text; the others (a number
        // too large for a double) are reported, as the library reports them, without one, and
        // where the number ends is kept aside.
        syntax_placed = dynamic_cast<const nlohmann::detail::parse_error*>(&e) != nullptr;
        return false;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Members an ordered object may have before its names are indexed.
    static constexpr std::size_t kScanMembers = 16;

    // Orders member positions of one ordered object by their names.
    struct ByName {
        const Members* obj;
        bool operator()(std::size_t a, std::size_t b) const {
            return (*obj)[a].first < (*obj)[b].first;
        }
    };
    struct Open {
        BasicJson* value = nullptr;
        std::unique_ptr<std::set<std::size_t, ByName>> index;  // ordered objects past the scan
    };

    bool count() {
        if (++values_ <= options_.max_values) return true;
        return stop(ParseError::Kind::TooLarge);
    }
    bool stop(ParseError::Kind kind) {
        failed = kind;
        stopped = true;
        return false;
    }
    bool duplicate(const std::string& name) {
        repeated = name;
        return stop(ParseError::Kind::DuplicateKey);
    }

    // Where `name` already is among the members of `top`, or kNone.
    std::size_t find_ordered(Open& top, Members& obj, const string_t& name) {
        if (!top.index) {
            for (std::size_t i = 0; i < obj.size(); ++i)
                if (obj[i].first == name) return i;
            if (obj.size() < kScanMembers) return kNone;
            top.index = std::make_unique<std::set<std::size_t, ByName>>(ByName{&obj});
            for (std::size_t i = 0; i < obj.size(); ++i) top.index->insert(i);
        }
        // Compared against a probe member at the end, removed again when the name is taken.
        obj.emplace_back(name, BasicJson());
        const auto it = top.index->find(obj.size() - 1);
        obj.pop_back();
        return it == top.index->end() ? kNone : *it;
    }

    // Places `v` where the document stands: the root, the next element of the open array,
    // or the member whose name was just read.
    BasicJson* place(BasicJson&& v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        BasicJson& top = *open_.back().value;
        if (top.is_array()) {
            auto& arr = top.template get_ref<array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool value(BasicJson&& v, bool number = false) {
        if (!count()) return false;
        place(std::move(v));
        emit(Event::Kind::Scalar, {}, number);
        return true;
    }
    bool open(typename BasicJson::value_t type) {
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth))
            return stop(ParseError::Kind::TooDeep);
        if (!count()) return false;
        emit(Event::Kind::Open);
        open_.push_back(Open{place(BasicJson(type)), nullptr});
        return true;
    }
    bool close() {
        open_.pop_back();
        emit(Event::Kind::Close);
        return true;
    }

    void emit(Event::Kind kind, std::string_view key = {}, bool number = false) {
        if (!options_.on_event) return;
        auto end = static_cast<std::size_t>(*furthest_ - text_.data());
        // The parser knows a number has ended only once it read the character after it
        // (a number's own last character is a digit).
        if (number && end > 0 && !(text_[end - 1] >= '0' && text_[end - 1] <= '9')) --end;
        options_.on_event(Event{kind, static_cast<int>(open_.size()), key, end});
    }

    bool refuse_duplicates_;
    const ParseOptions& options_;
    std::string_view text_;
    const char* const* furthest_;
    std::vector<Open> open_;
    BasicJson* member_ = nullptr;
    std::size_t values_ = 0;
};

template <typename BasicJson>
tl::expected<BasicJson, ParseError> parse_impl(std::string_view text, bool refuse_duplicates,
                                               const ParseOptions& options) {
    const char* furthest = text.data();
    DomBuilder<BasicJson> builder(refuse_duplicates, options, text, &furthest);
    const CountingIter first{text.data(), &furthest};
    const CountingIter last{text.data() + text.size(), &furthest};
    try {
        if (BasicJson::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false))
            return std::move(builder.root);
    } catch (const std::exception& e) {
        // Out of memory, or a handler of the caller (`on_root_key`, `on_event`) that threw.
        return tl::unexpected(ParseError{ParseError::Kind::Syntax, {}, e.what()});
    }
    if (builder.stopped) {
        ParseError err{builder.failed, std::move(builder.repeated), {}};
        if (builder.failed == ParseError::Kind::TooLarge) err.limit = options.max_values;
        locate(text, static_cast<std::size_t>(furthest - text.data()), err);
        return tl::unexpected(std::move(err));
    }
    ParseError err{ParseError::Kind::Syntax, {}, std::move(builder.syntax)};
    if (builder.syntax_placed)
        locate(text, builder.syntax_at, err);
    else
        err.number_at = position_of(text, builder.syntax_at);
    return tl::unexpected(std::move(err));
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
    if (kind == Kind::TooLarge) return "more than " + std::to_string(limit) + " values";
    return message;
}

tl::expected<Json, ParseError> parse_strict(std::string_view text, const ParseOptions& options) {
    return parse_impl<Json>(text, true, options);
}

tl::expected<OrderedJson, ParseError> parse_strict_ordered(std::string_view text,
                                                           const ParseOptions& options) {
    return parse_impl<OrderedJson>(text, true, options);
}

tl::expected<Json, ParseError> parse_bounded(std::string_view text, const ParseOptions& options) {
    return parse_impl<Json>(text, false, options);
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
