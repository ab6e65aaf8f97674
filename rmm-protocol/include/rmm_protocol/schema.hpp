// Message tables: every protobuf message of the link is a plain struct that lists its
// fields once, through RMM_PROTO_MESSAGE, for the one generic encoder and decoder
// (codec.hpp). A field entry carries the field number, its name (used in decode-error paths
// and by the schema check), its kind and the member pointer.
//
//   struct RestartCommand {
//       std::string reason;
//       std::uint32_t grace_period_s = 0;
//       RMM_PROTO_MESSAGE(RestartCommand, RMM_PROTO_FIELD(1, reason),
//                         RMM_PROTO_FIELD(2, grace_period_s))
//   };
//
// Kinds follow from the member type: std::string (string; RMM_PROTO_BYTES for bytes), bool,
// std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double,
// std::optional<std::string> (presence-tracked string), std::vector<std::string> (repeated
// string), StringMap (map<string, string>), std::optional<M> (nested message),
// std::vector<M> (repeated message); RMM_PROTO_ONEOF for a one-of held as
// std::optional<std::variant<...>> with a tag table. Fields are listed in ascending number.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rmm_protocol {

// The only map type of the schema (string to string). Ordered by key bytes, which is the
// order in which its entries are written.
using StringMap = std::map<std::string, std::string>;

namespace schema {

enum class Kind : std::uint8_t {
    String,
    Bytes,
    Bool,
    Int32,
    Uint32,
    Int64,
    Uint64,
    Float,
    Double,
    OptionalString,
    RepeatedString,
    Map,
    Message,
    RepeatedMessage,
    OneOf,
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
    using Inner = T;
};

template <class M>
constexpr Kind deduce_kind() {
    if constexpr (std::is_same_v<M, std::string>)
        return Kind::String;
    else if constexpr (std::is_same_v<M, bool>)
        return Kind::Bool;
    else if constexpr (std::is_same_v<M, std::int32_t>)
        return Kind::Int32;
    else if constexpr (std::is_same_v<M, std::uint32_t>)
        return Kind::Uint32;
    else if constexpr (std::is_same_v<M, std::int64_t>)
        return Kind::Int64;
    else if constexpr (std::is_same_v<M, std::uint64_t>)
        return Kind::Uint64;
    else if constexpr (std::is_same_v<M, float>)
        return Kind::Float;
    else if constexpr (std::is_same_v<M, double>)
        return Kind::Double;
    else if constexpr (std::is_same_v<M, std::optional<std::string>>)
        return Kind::OptionalString;
    else if constexpr (std::is_same_v<M, std::vector<std::string>>)
        return Kind::RepeatedString;
    else if constexpr (std::is_same_v<M, StringMap>)
        return Kind::Map;
    else if constexpr (IsOptional<M>::value)
        return Kind::Message;
    else if constexpr (IsVector<M>::value)
        return Kind::RepeatedMessage;
    else
        static_assert(sizeof(M) == 0, "member type has no protobuf kind");
}

template <std::uint32_t N, Kind K, class Owner, class M>
struct Field {
    static constexpr std::uint32_t kNumber = N;
    static constexpr Kind kKind = K;
    using Member = M;
    std::string_view name;
    M Owner::*member;
};

// One member of a one-of: its field number (tag) and its name.
struct OneOfMember {
    std::uint32_t tag;
    std::string_view name;
};

// Traits: `using Variant = std::variant<...>;` and `static constexpr std::array<OneOfMember, N>
// kMembers` in variant order, tags ascending.
template <class Traits, class Owner>
struct OneOfField {
    static constexpr std::uint32_t kNumber = Traits::kMembers[0].tag;
    static constexpr Kind kKind = Kind::OneOf;
    using Member = std::optional<typename Traits::Variant>;
    using OneOfTraits = Traits;
    std::string_view name;
    Member Owner::*member;
};

template <std::uint32_t N, class Owner, class M>
constexpr auto field(std::string_view name, M Owner::*member) {
    return Field<N, deduce_kind<M>(), Owner, M>{name, member};
}
template <std::uint32_t N, class Owner>
constexpr auto bytes_field(std::string_view name, std::string Owner::*member) {
    return Field<N, Kind::Bytes, Owner, std::string>{name, member};
}
template <class Traits, class Owner>
constexpr auto oneof_field(std::string_view name,
                           std::optional<typename Traits::Variant> Owner::*member) {
    return OneOfField<Traits, Owner>{name, member};
}

// Index of `tag` among the members of a one-of, or -1.
template <class Traits>
constexpr int oneof_index(std::uint32_t tag) noexcept {
    std::size_t lo = 0, hi = Traits::kMembers.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (Traits::kMembers[mid].tag < tag)
            lo = mid + 1;
        else
            hi = mid;
    }
    return (lo < Traits::kMembers.size() && Traits::kMembers[lo].tag == tag) ? static_cast<int>(lo)
                                                                             : -1;
}

template <class Traits>
constexpr bool oneof_tags_ascending() {
    for (std::size_t i = 1; i < Traits::kMembers.size(); ++i)
        if (Traits::kMembers[i - 1].tag >= Traits::kMembers[i].tag) return false;
    return true;
}

// The field table of a message: a light aggregate of field entries (cheaper to instantiate
// than std::tuple, which matters because every includer of a message header pays for it).
template <std::size_t I, class F>
struct FieldSlot {
    F field;
};
template <class Seq, class... Fs>
struct FieldListImpl;
template <std::size_t... I, class... Fs>
struct FieldListImpl<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
    static constexpr std::size_t kSize = sizeof...(Fs);
    // fn(field entries...), like std::apply.
    template <class Fn>
    constexpr decltype(auto) apply(Fn&& fn) const {
        return static_cast<Fn&&>(fn)(static_cast<const FieldSlot<I, Fs>&>(*this).field...);
    }
};
template <class... Fs>
using FieldList = FieldListImpl<std::index_sequence_for<Fs...>, Fs...>;

template <class... Fs>
constexpr FieldList<Fs...> fields_of(Fs... fs) {
    return FieldList<Fs...>{{fs}...};
}

// A static description of one message, for the schema check and diagnostics.
struct FieldInfo {
    std::uint32_t number;
    std::string_view name;
    Kind kind;
    std::string_view message_type;  // nested message name for Message/RepeatedMessage/OneOf members
};

}  // namespace schema
}  // namespace rmm_protocol

#define RMM_PROTO_FIELD(number, member) \
    ::rmm_protocol::schema::field<number>(#member, &Self::member)
#define RMM_PROTO_BYTES(number, member) \
    ::rmm_protocol::schema::bytes_field<number>(#member, &Self::member)
#define RMM_PROTO_ONEOF(Traits, member) \
    ::rmm_protocol::schema::oneof_field<Traits>(#member, &Self::member)
#define RMM_PROTO_MESSAGE(Type, ...)                           \
    static constexpr std::string_view kName = #Type;           \
    static constexpr auto fields() {                           \
        using Self [[maybe_unused]] = Type;                    \
        return ::rmm_protocol::schema::fields_of(__VA_ARGS__); \
    }                                                          \
    friend bool operator==(const Type&, const Type&) = default;
