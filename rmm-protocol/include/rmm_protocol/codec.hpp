// The generic proto3 encoder and decoder over the message tables of schema.hpp.
//
// Decoding (proto3 rules, strict): unknown fields skipped and not kept, singular fields keep
// their last value, nested messages and one-of members of the same kind merge, repeated
// fields append, map entries replace by key; a known field with the wrong wire type, a
// malformed varint, a length past the input, invalid UTF-8 in a string, a stray end-group
// key or an exhausted nesting budget (100) fail with a DecodeError whose path names the
// failing (message, field) pairs, innermost first.
//
// Encoding: fields in ascending number; plain fields holding their default omitted;
// presence-tracked strings and nested messages written whenever present; repeated fields one
// record per element; map entries in key order with empty key/value omitted. The length is
// computed first (nested sizes cached in traversal order, never recomputed) and the output
// allocated once.
//
// Heavy template code: include it only in the translation units that encode or decode.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_protocol/schema.hpp"
#include "rmm_protocol/wire.hpp"

namespace rmm_protocol::codec {

inline constexpr std::uint32_t kRecursionBudget = 100;

namespace detail {

using schema::Kind;

constexpr std::size_t varint_len(std::uint64_t v) noexcept {
    return static_cast<std::size_t>((std::bit_width(v | 1U) + 6) / 7);
}

template <Kind K>
constexpr WireType wire_type_of() {
    if constexpr (K == Kind::Bool || K == Kind::Int32 || K == Kind::Uint32 || K == Kind::Int64 ||
                  K == Kind::Uint64)
        return WireType::Varint;
    else if constexpr (K == Kind::Float)
        return WireType::ThirtyTwoBit;
    else if constexpr (K == Kind::Double)
        return WireType::SixtyFourBit;
    else
        return WireType::LengthDelimited;
}

constexpr std::uint64_t make_key(std::uint32_t number, WireType wt) noexcept {
    return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wt);
}

template <class T>
concept ProtoMessage = requires {
    T::kName;
    T::fields();
};

// ---------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------

struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - p); }
};

struct Ctx {
    DecodeError error;
    bool fail(std::string description) {
        error = DecodeError(std::move(description));
        return false;
    }
    bool fail_wire_type(WireType actual, WireType expected) {
        std::string d = "invalid wire type: ";
        d += wire_type_name(actual);
        d += " (expected ";
        d += wire_type_name(expected);
        d += ')';
        return fail(std::move(d));
    }
};

inline bool read_varint_slow(Reader& r, std::uint64_t& out, Ctx& ctx) {
    const std::uint8_t* p = r.p;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (p == r.end) return ctx.fail("invalid varint");
        const std::uint8_t b = *p++;
        if (i == 9 && b > 1) return ctx.fail("invalid varint");
        v |= static_cast<std::uint64_t>(b & 0x7FU) << (7 * i);
        if (b < 0x80) {
            out = v;
            r.p = p;
            return true;
        }
    }
    return ctx.fail("invalid varint");  // not reached: a tenth byte <= 1 ends the loop
}

inline bool read_varint(Reader& r, std::uint64_t& out, Ctx& ctx) {
    if (r.p != r.end && *r.p < 0x80) {
        out = *r.p++;
        return true;
    }
    return read_varint_slow(r, out, ctx);
}

inline bool read_key(Reader& r, std::uint32_t& number, WireType& wt, Ctx& ctx) {
    std::uint64_t key = 0;
    if (!read_varint(r, key, ctx)) return false;
    if (key > 0xFFFFFFFFULL) return ctx.fail("invalid key value: " + std::to_string(key));
    const auto w = static_cast<unsigned>(key & 7U);
    if (w > 5) return ctx.fail("invalid wire type value: " + std::to_string(w));
    if ((key >> 3) == 0) return ctx.fail("invalid tag value: 0");
    number = static_cast<std::uint32_t>(key >> 3);
    wt = static_cast<WireType>(w);
    return true;
}

inline bool read_length(Reader& r, std::size_t& len, Ctx& ctx) {
    std::uint64_t n = 0;
    if (!read_varint(r, n, ctx)) return false;
    if (n > r.remaining()) return ctx.fail("buffer underflow");
    len = static_cast<std::size_t>(n);
    return true;
}

inline bool skip_field(WireType wt, std::uint32_t number, Reader& r, std::uint32_t budget,
                       Ctx& ctx) {
    if (budget == 0) return ctx.fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wt) {
        case WireType::Varint: {
            std::uint64_t ignored = 0;
            return read_varint(r, ignored, ctx);
        }
        case WireType::SixtyFourBit:
            len = 8;
            break;
        case WireType::ThirtyTwoBit:
            len = 4;
            break;
        case WireType::LengthDelimited:
            if (!read_varint(r, len, ctx)) return false;
            break;
        case WireType::StartGroup:
            for (;;) {
                std::uint32_t inner_number = 0;
                WireType inner_wt{};
                if (!read_key(r, inner_number, inner_wt, ctx)) return false;
                if (inner_wt == WireType::EndGroup) {
                    if (inner_number != number) return ctx.fail("unexpected end group tag");
                    return true;
                }
                if (!skip_field(inner_wt, inner_number, r, budget - 1, ctx)) return false;
            }
        case WireType::EndGroup:
            return ctx.fail("unexpected end group tag");
    }
    if (len > r.remaining()) return ctx.fail("buffer underflow");
    r.p += len;
    return true;
}

inline bool read_string(WireType wt, std::string& out, Reader& r, Ctx& ctx, bool utf8) {
    if (wt != WireType::LengthDelimited) return ctx.fail_wire_type(wt, WireType::LengthDelimited);
    std::size_t len = 0;
    if (!read_length(r, len, ctx)) return false;
    if (utf8 && !is_valid_utf8(r.p, len)) {
        r.p += len;
        return ctx.fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(reinterpret_cast<const char*>(r.p), len);
    r.p += len;
    return true;
}

template <class T>
bool merge_message(T& msg, WireType wt, Reader& r, std::uint32_t budget, Ctx& ctx);

template <class T>
bool merge_field(T& msg, std::uint32_t number, WireType wt, Reader& r, std::uint32_t budget,
                 Ctx& ctx);

inline bool merge_map_entry(StringMap& map, WireType wt, Reader& r, std::uint32_t budget,
                            Ctx& ctx) {
    if (wt != WireType::LengthDelimited) return ctx.fail_wire_type(wt, WireType::LengthDelimited);
    if (budget == 0) return ctx.fail("recursion limit reached");
    std::size_t len = 0;
    if (!read_length(r, len, ctx)) return false;
    const std::uint8_t* limit = r.p + len;
    std::string key, value;
    while (r.p < limit) {
        std::uint32_t number = 0;
        WireType inner{};
        if (!read_key(r, number, inner, ctx)) return false;
        bool ok = true;
        if (number == 1)
            ok = read_string(inner, key, r, ctx, true);
        else if (number == 2)
            ok = read_string(inner, value, r, ctx, true);
        else
            ok = skip_field(inner, number, r, budget - 1, ctx);
        if (!ok) return false;
    }
    if (r.p != limit) return ctx.fail("delimited length exceeded");
    map.insert_or_assign(std::move(key), std::move(value));
    return true;
}

template <class Traits, std::size_t I>
bool merge_oneof_member(std::optional<typename Traits::Variant>& slot, WireType wt, Reader& r,
                        std::uint32_t budget, Ctx& ctx) {
    using C = std::variant_alternative_t<I, typename Traits::Variant>;
    if (slot && slot->index() == I) return merge_message(std::get<I>(*slot), wt, r, budget, ctx);
    C fresh{};
    if (!merge_message(fresh, wt, r, budget, ctx)) return false;
    slot.emplace(std::in_place_index<I>, std::move(fresh));
    return true;
}

template <class Traits>
bool merge_oneof(std::optional<typename Traits::Variant>& slot, int index, WireType wt, Reader& r,
                 std::uint32_t budget, Ctx& ctx) {
    using Fn =
        bool (*)(std::optional<typename Traits::Variant>&, WireType, Reader&, std::uint32_t, Ctx&);
    static constexpr auto kTable = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Fn, sizeof...(I)>{&merge_oneof_member<Traits, I>...};
    }
    (std::make_index_sequence<std::variant_size_v<typename Traits::Variant>>{});
    return kTable[static_cast<std::size_t>(index)](slot, wt, r, budget, ctx);
}

template <class T, class F>
bool decode_known(T& msg, const F& f, WireType wt, Reader& r, std::uint32_t budget, Ctx& ctx) {
    auto& m = msg.*(f.member);
    constexpr Kind K = F::kKind;
    if constexpr (K == Kind::String) {
        return read_string(wt, m, r, ctx, true);
    } else if constexpr (K == Kind::Bytes) {
        return read_string(wt, m, r, ctx, false);
    } else if constexpr (K == Kind::OptionalString) {
        if (!m) m.emplace();
        return read_string(wt, *m, r, ctx, true);
    } else if constexpr (K == Kind::RepeatedString) {
        if (wt != WireType::LengthDelimited)
            return ctx.fail_wire_type(wt, WireType::LengthDelimited);
        std::string s;
        if (!read_string(wt, s, r, ctx, true)) return false;
        m.push_back(std::move(s));
        return true;
    } else if constexpr (K == Kind::Bool || K == Kind::Int32 || K == Kind::Uint32 ||
                         K == Kind::Int64 || K == Kind::Uint64) {
        if (wt != WireType::Varint) return ctx.fail_wire_type(wt, WireType::Varint);
        std::uint64_t v = 0;
        if (!read_varint(r, v, ctx)) return false;
        if constexpr (K == Kind::Bool)
            m = v != 0;
        else if constexpr (K == Kind::Int32)
            m = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        else if constexpr (K == Kind::Uint32)
            m = static_cast<std::uint32_t>(v);
        else if constexpr (K == Kind::Int64)
            m = static_cast<std::int64_t>(v);
        else
            m = v;
        return true;
    } else if constexpr (K == Kind::Float || K == Kind::Double) {
        using V = typename F::Member;
        constexpr WireType kExpected = wire_type_of<K>();
        if (wt != kExpected) return ctx.fail_wire_type(wt, kExpected);
        if (r.remaining() < sizeof(V)) return ctx.fail("buffer underflow");
        std::array<std::uint8_t, sizeof(V)> b{};
        std::memcpy(b.data(), r.p, sizeof(V));
        r.p += sizeof(V);
        if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
        m = std::bit_cast<V>(b);
        return true;
    } else if constexpr (K == Kind::Map) {
        return merge_map_entry(m, wt, r, budget, ctx);
    } else if constexpr (K == Kind::Message) {
        if (!m) m.emplace();
        return merge_message(*m, wt, r, budget, ctx);
    } else if constexpr (K == Kind::RepeatedMessage) {
        if (wt != WireType::LengthDelimited)
            return ctx.fail_wire_type(wt, WireType::LengthDelimited);
        typename F::Member::value_type element{};
        if (!merge_message(element, wt, r, budget, ctx)) return false;
        m.push_back(std::move(element));
        return true;
    } else {
        static_assert(K == Kind::OneOf);
        // Caller resolved the member index; see merge_field.
        return false;
    }
}

template <class T>
bool merge_field(T& msg, std::uint32_t number, WireType wt, Reader& r, std::uint32_t budget,
                 Ctx& ctx) {
    static constexpr auto kFields = T::fields();
    bool handled = false;
    bool ok = true;
    kFields.apply([&](const auto&... f) {
        (void)((([&] {
                    using F = std::decay_t<decltype(f)>;
                    if constexpr (F::kKind == Kind::OneOf) {
                        const int index = schema::oneof_index<typename F::OneOfTraits>(number);
                        if (index < 0) return false;
                        handled = true;
                        ok = merge_oneof<typename F::OneOfTraits>(msg.*(f.member), index, wt, r,
                                                                  budget, ctx);
                    } else {
                        if (number != F::kNumber) return false;
                        handled = true;
                        ok = decode_known(msg, f, wt, r, budget, ctx);
                    }
                    if (!ok) ctx.error.push(T::kName, f.name);
                    return true;
                }()) ||
                ...));
    });
    if (handled) return ok;
    return skip_field(wt, number, r, budget, ctx);
}

// Fields until the end of input (top level).
template <class T>
bool merge_top(T& msg, Reader& r, std::uint32_t budget, Ctx& ctx) {
    while (r.p != r.end) {
        std::uint32_t number = 0;
        WireType wt{};
        if (!read_key(r, number, wt, ctx)) return false;
        if (!merge_field(msg, number, wt, r, budget, ctx)) return false;
    }
    return true;
}

// One length-delimited occurrence of an embedded message, merged into `msg`.
template <class T>
bool merge_message(T& msg, WireType wt, Reader& r, std::uint32_t budget, Ctx& ctx) {
    if (wt != WireType::LengthDelimited) return ctx.fail_wire_type(wt, WireType::LengthDelimited);
    if (budget == 0) return ctx.fail("recursion limit reached");
    std::size_t len = 0;
    if (!read_length(r, len, ctx)) return false;
    const std::uint8_t* limit = r.p + len;
    while (r.p < limit) {
        std::uint32_t number = 0;
        WireType inner{};
        if (!read_key(r, number, inner, ctx)) return false;
        if (!merge_field(msg, number, inner, r, budget - 1, ctx)) return false;
    }
    if (r.p != limit) return ctx.fail("delimited length exceeded");
    return true;
}

// ---------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------

// Sizes of nested messages in traversal order: filled by the measuring pass, consumed in
// the same order by the writing pass.
class SizeCache {
  public:
    std::size_t reserve_slot() {
        if (count_ < inline_.size()) return count_++;
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
        heap_.push_back(0);
        return count_++;
    }
    void set(std::size_t slot, std::size_t value) { at(slot) = value; }
    std::size_t next() { return at(cursor_++); }

  private:
    std::size_t& at(std::size_t i) { return count_ <= inline_.size() ? inline_[i] : heap_[i]; }
    std::array<std::size_t, 24> inline_{};
    std::vector<std::size_t> heap_;
    std::size_t count_ = 0;
    std::size_t cursor_ = 0;
};

struct Writer {
    std::uint8_t* p;

    void varint(std::uint64_t v) noexcept {
        while (v >= 0x80) {
            *p++ = static_cast<std::uint8_t>(v | 0x80U);
            v >>= 7;
        }
        *p++ = static_cast<std::uint8_t>(v);
    }
    void raw(const void* data, std::size_t n) noexcept {
        if (n != 0) std::memcpy(p, data, n);
        p += n;
    }
    template <class V>
    void fixed(V value) noexcept {
        auto b = std::bit_cast<std::array<std::uint8_t, sizeof(V)>>(value);
        if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
        raw(b.data(), b.size());
    }
};

constexpr bool keep_all(std::uint32_t);
template <class Tuple, class T, auto Keep = keep_all>
std::size_t measure_fields(const T& msg, const Tuple& fields, SizeCache& sc);
template <class Tuple, class T, auto Keep = keep_all>
void write_fields(const T& msg, const Tuple& fields, Writer& w, SizeCache& sc);

template <class Tuple>
constexpr bool fields_ascending(const Tuple& fields) {
    return fields.apply([](const auto&... f) {
        std::uint32_t prev = 0;
        bool ok = true;
        ((ok = ok && std::decay_t<decltype(f)>::kNumber > prev,
          prev = std::decay_t<decltype(f)>::kNumber),
         ...);
        (void)prev;
        return ok;
    });
}

template <class T>
std::size_t measure_message(const T& msg, SizeCache& sc) {
    static constexpr auto kFields = T::fields();
    static_assert(fields_ascending(kFields), "fields must be listed in ascending number");
    return measure_fields(msg, kFields, sc);
}
template <class T>
void write_message(const T& msg, Writer& w, SizeCache& sc) {
    static constexpr auto kFields = T::fields();
    write_fields(msg, kFields, w, sc);
}

// Key + length + body of a nested message; records the body size.
template <class C>
std::size_t measure_nested(std::uint32_t number, const C& child, SizeCache& sc) {
    const std::size_t slot = sc.reserve_slot();
    const std::size_t body = measure_message(child, sc);
    sc.set(slot, body);
    return varint_len(make_key(number, WireType::LengthDelimited)) + varint_len(body) + body;
}
template <class C>
void write_nested(std::uint32_t number, const C& child, Writer& w, SizeCache& sc) {
    w.varint(make_key(number, WireType::LengthDelimited));
    w.varint(sc.next());
    write_message(child, w, sc);
}

inline std::size_t map_entry_len(const std::string& k, const std::string& v) noexcept {
    std::size_t n = 0;
    if (!k.empty()) n += 1 + varint_len(k.size()) + k.size();
    if (!v.empty()) n += 1 + varint_len(v.size()) + v.size();
    return n;
}

template <class F, class T>
std::size_t measure_field(const T& msg, const F& f, SizeCache& sc) {
    constexpr Kind K = F::kKind;
    const auto& m = msg.*(f.member);
    if constexpr (K == Kind::OneOf) {
        if (!m) return 0;
        const auto tag = F::OneOfTraits::kMembers[m->index()].tag;
        return std::visit([&](const auto& child) { return measure_nested(tag, child, sc); }, *m);
    } else {
        constexpr std::size_t kKeyLen = varint_len(make_key(F::kNumber, wire_type_of<K>()));
        if constexpr (K == Kind::String || K == Kind::Bytes) {
            return m.empty() ? 0 : kKeyLen + varint_len(m.size()) + m.size();
        } else if constexpr (K == Kind::OptionalString) {
            return m ? kKeyLen + varint_len(m->size()) + m->size() : 0;
        } else if constexpr (K == Kind::RepeatedString) {
            std::size_t n = 0;
            for (const auto& s : m) n += kKeyLen + varint_len(s.size()) + s.size();
            return n;
        } else if constexpr (K == Kind::Bool) {
            return m ? kKeyLen + 1 : 0;
        } else if constexpr (K == Kind::Int32) {
            return m != 0 ? kKeyLen +
                                varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(m)))
                          : 0;
        } else if constexpr (K == Kind::Uint32 || K == Kind::Uint64) {
            return m != 0 ? kKeyLen + varint_len(m) : 0;
        } else if constexpr (K == Kind::Int64) {
            return m != 0 ? kKeyLen + varint_len(static_cast<std::uint64_t>(m)) : 0;
        } else if constexpr (K == Kind::Float || K == Kind::Double) {
            return m != 0 ? kKeyLen + sizeof(m) : 0;  // NaN != 0 holds: a NaN is written
        } else if constexpr (K == Kind::Map) {
            std::size_t n = 0;
            for (const auto& [k, v] : m) {
                const std::size_t e = map_entry_len(k, v);
                n += kKeyLen + varint_len(e) + e;
            }
            return n;
        } else if constexpr (K == Kind::Message) {
            return m ? measure_nested(F::kNumber, *m, sc) : 0;
        } else {
            static_assert(K == Kind::RepeatedMessage);
            std::size_t n = 0;
            for (const auto& child : m) n += measure_nested(F::kNumber, child, sc);
            return n;
        }
    }
}

template <class F, class T>
void write_field(const T& msg, const F& f, Writer& w, SizeCache& sc) {
    constexpr Kind K = F::kKind;
    const auto& m = msg.*(f.member);
    if constexpr (K == Kind::OneOf) {
        if (!m) return;
        const auto tag = F::OneOfTraits::kMembers[m->index()].tag;
        std::visit([&](const auto& child) { write_nested(tag, child, w, sc); }, *m);
    } else {
        constexpr std::uint64_t kKey = make_key(F::kNumber, wire_type_of<K>());
        if constexpr (K == Kind::String || K == Kind::Bytes) {
            if (m.empty()) return;
            w.varint(kKey);
            w.varint(m.size());
            w.raw(m.data(), m.size());
        } else if constexpr (K == Kind::OptionalString) {
            if (!m) return;
            w.varint(kKey);
            w.varint(m->size());
            w.raw(m->data(), m->size());
        } else if constexpr (K == Kind::RepeatedString) {
            for (const auto& s : m) {
                w.varint(kKey);
                w.varint(s.size());
                w.raw(s.data(), s.size());
            }
        } else if constexpr (K == Kind::Bool) {
            if (!m) return;
            w.varint(kKey);
            w.varint(1);
        } else if constexpr (K == Kind::Int32) {
            if (m == 0) return;
            w.varint(kKey);
            w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(m)));
        } else if constexpr (K == Kind::Uint32 || K == Kind::Uint64 || K == Kind::Int64) {
            if (m == 0) return;
            w.varint(kKey);
            w.varint(static_cast<std::uint64_t>(m));
        } else if constexpr (K == Kind::Float || K == Kind::Double) {
            if (!(m != 0)) return;  // 0.0 and -0.0 omitted, NaN written
            w.varint(kKey);
            w.fixed(m);
        } else if constexpr (K == Kind::Map) {
            for (const auto& [k, v] : m) {
                w.varint(kKey);
                w.varint(map_entry_len(k, v));
                if (!k.empty()) {
                    w.varint(make_key(1, WireType::LengthDelimited));
                    w.varint(k.size());
                    w.raw(k.data(), k.size());
                }
                if (!v.empty()) {
                    w.varint(make_key(2, WireType::LengthDelimited));
                    w.varint(v.size());
                    w.raw(v.data(), v.size());
                }
            }
        } else if constexpr (K == Kind::Message) {
            if (m) write_nested(F::kNumber, *m, w, sc);
        } else {
            static_assert(K == Kind::RepeatedMessage);
            for (const auto& child : m) write_nested(F::kNumber, child, w, sc);
        }
    }
}

constexpr bool keep_all(std::uint32_t) {
    return true;
}

// Fields of the table whose numbers satisfy Keep (all by default).
template <class Tuple, class T, auto Keep>
std::size_t measure_fields(const T& msg, const Tuple& fields, SizeCache& sc) {
    std::size_t n = 0;
    fields.apply([&](const auto&... f) {
        (
            [&] {
                if constexpr (Keep(std::decay_t<decltype(f)>::kNumber))
                    n += measure_field(msg, f, sc);
            }(),
            ...);
    });
    return n;
}
template <class Tuple, class T, auto Keep>
void write_fields(const T& msg, const Tuple& fields, Writer& w, SizeCache& sc) {
    fields.apply([&](const auto&... f) {
        (
            [&] {
                if constexpr (Keep(std::decay_t<decltype(f)>::kNumber)) write_field(msg, f, w, sc);
            }(),
            ...);
    });
}

}  // namespace detail

// Exact encoded length of a message's fields (no key or length prefix of its own).
template <class T>
std::size_t encoded_len(const T& msg) {
    detail::SizeCache sc;
    return detail::measure_message(msg, sc);
}

// Encodes the fields of T whose numbers satisfy Keep (a constexpr predicate on the number).
template <auto Keep, class T>
ByteVec encode_if(const T& msg) {
    static constexpr auto kFields = T::fields();
    static_assert(detail::fields_ascending(kFields), "fields must be listed in ascending number");
    detail::SizeCache sc;
    const std::size_t len = detail::measure_fields<decltype(kFields), T, Keep>(msg, kFields, sc);
    ByteVec out(len);
    detail::Writer w{out.data()};
    detail::write_fields<decltype(kFields), T, Keep>(msg, kFields, w, sc);
    return out;
}

template <class T>
ByteVec encode(const T& msg) {
    return encode_if<detail::keep_all>(msg);
}

// Decodes one complete message (no length prefix) with the nesting budget 100.
template <class T>
[[nodiscard]] tl::expected<T, DecodeError> decode(ByteSpan bytes) {
    T msg{};
    detail::Reader r{bytes.data(), bytes.data() + bytes.size()};
    detail::Ctx ctx;
    if (!detail::merge_top(msg, r, kRecursionBudget, ctx))
        return tl::unexpected(std::move(ctx.error));
    return msg;
}

namespace detail {

template <class Traits, std::size_t... I>
void describe_oneof(std::vector<schema::FieldInfo>& out, std::index_sequence<I...>) {
    (out.push_back({Traits::kMembers[I].tag, Traits::kMembers[I].name, schema::Kind::OneOf,
                    std::variant_alternative_t<I, typename Traits::Variant>::kName}),
     ...);
}

template <class F>
void describe_field(std::vector<schema::FieldInfo>& out, const F& f) {
    if constexpr (F::kKind == schema::Kind::OneOf) {
        using Traits = typename F::OneOfTraits;
        describe_oneof<Traits>(out, std::make_index_sequence<Traits::kMembers.size()>{});
    } else if constexpr (F::kKind == schema::Kind::Message ||
                         F::kKind == schema::Kind::RepeatedMessage) {
        out.push_back({F::kNumber, f.name, F::kKind, F::Member::value_type::kName});
    } else {
        out.push_back({F::kNumber, f.name, F::kKind, {}});
    }
}

}  // namespace detail

// The table of a message as plain data (one entry per one-of member), for schema checks.
template <class T>
std::vector<schema::FieldInfo> describe() {
    std::vector<schema::FieldInfo> out;
    T::fields().apply([&](const auto&... f) { (detail::describe_field(out, f), ...); });
    return out;
}

template <class T, class Visitor>
void visit_message_types(Visitor& visitor);

namespace detail {

template <class V, class Visitor, std::size_t... I>
void visit_alternatives(Visitor& visitor, std::index_sequence<I...>) {
    (visit_message_types<std::variant_alternative_t<I, V>>(visitor), ...);
}

template <class F, class Visitor>
void visit_field_types(Visitor& visitor) {
    if constexpr (F::kKind == schema::Kind::OneOf) {
        using V = typename F::OneOfTraits::Variant;
        visit_alternatives<V>(visitor, std::make_index_sequence<std::variant_size_v<V>>{});
    } else if constexpr (F::kKind == schema::Kind::Message ||
                         F::kKind == schema::Kind::RepeatedMessage) {
        visit_message_types<typename F::Member::value_type>(visitor);
    }
}

}  // namespace detail

// Calls `visitor.template operator()<M>()` for T and every message type reachable from it
// (nested messages and one-of members), depth first; a type may be visited more than once.
template <class T, class Visitor>
void visit_message_types(Visitor& visitor) {
    visitor.template operator()<T>();
    T::fields().apply([&](const auto&... f) {
        (detail::visit_field_types<std::decay_t<decltype(f)>>(visitor), ...);
    });
}

}  // namespace rmm_protocol::codec
