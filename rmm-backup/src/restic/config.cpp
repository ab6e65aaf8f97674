#include "rmm_restic/config.hpp"

#include <limits>
#include <utility>

#include "rmm_base/json.hpp"

namespace rmm_restic::config {

using rmm_common::error::JsonError;
using Json = nlohmann::ordered_json;

namespace {

// ---- parsing with positions -------------------------------------------------------------

// Where a value ends (offset just past it) and, for containers, the same for each element
// or member value in document order.
struct Pos {
    std::size_t end = 0;
    std::vector<Pos> kids;
};

using rmm_base::json::position_of;

std::string strip_prefix(std::string msg) {
    msg = rmm_base::json::exception_message(std::move(msg));
    // "parse error at line 1, column 2: …": the position is given separately.
    if (msg.rfind("parse error", 0) == 0) {
        const auto colon = msg.find(": ");
        if (colon != std::string::npos) msg.erase(0, colon + 2);
    }
    return msg;
}

struct Parsed {
    Json value;
    Pos pos;
};

// Reads `text` strictly (repeated member names refused, nesting and values bounded), in one
// pass, with where each value ends.
tl::expected<Parsed, JsonError> parse_with_positions(std::string_view text) {
    using rmm_base::json::Event;
    using rmm_base::json::ParseError;
    std::vector<Pos> stack;
    Pos root;
    bool have_root = false;
    auto place = [&](Pos p) {
        if (stack.empty()) {
            root = std::move(p);
            have_root = true;
        } else {
            stack.back().kids.push_back(std::move(p));
        }
    };
    rmm_base::json::ParseOptions options;
    options.on_event = [&](const Event& e) {
        switch (e.kind) {
            case Event::Kind::Open:
                stack.emplace_back();
                break;
            case Event::Kind::Close: {
                Pos p = std::move(stack.back());
                stack.pop_back();
                p.end = e.end;
                place(std::move(p));
                break;
            }
            case Event::Kind::Scalar:
                place(Pos{e.end, {}});
                break;
            case Event::Kind::Key:
                break;
        }
    };
    auto v = rmm_base::json::parse_strict_ordered(text, options);
    if (v) {
        if (!have_root) root.end = text.size();
        return Parsed{std::move(*v), std::move(root)};
    }
    const ParseError& err = v.error();
    switch (err.kind) {
        case ParseError::Kind::DuplicateKey:
        case ParseError::Kind::TooLarge:
            return tl::unexpected(JsonError(err.to_string(), err.line, err.column));
        case ParseError::Kind::TooDeep:
            return tl::unexpected(JsonError("recursion limit exceeded", err.line, err.column));
        case ParseError::Kind::Syntax:
            break;
    }
    std::string msg = strip_prefix(err.message);
    if (err.line == 0) {
        // A number too large for a double is placed where it stands; running out of memory
        // has no place.
        if (err.number_at.line != 0)
            return tl::unexpected(
                JsonError(std::move(msg), err.number_at.line, err.number_at.column));
        return tl::unexpected(JsonError(std::move(msg)));
    }
    if (msg.find("; expected end of input") != std::string::npos) {
        // Where the first character after the value stands.
        std::size_t at = err.offset > 0 ? err.offset - 1 : 0;
        // The parser reports the end of the offending token; step back to its start.
        while (at > 0 && at <= text.size()) {
            const char c = text[at - 1];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
            if (at - 1 < root.end) break;
            --at;
        }
        const auto l = position_of(text, at + 1);
        return tl::unexpected(JsonError("trailing characters", l.line, l.column));
    }
    return tl::unexpected(JsonError(std::move(msg), err.line, err.column));
}

// ---- record reading ---------------------------------------------------------------------

struct Ctx {
    std::string_view text;  // empty when reading a parsed value (no positions)
    bool positions = false;
};

struct Failure {
    std::string message;
    std::size_t end = 0;  // offset for the position
    bool has_pos = false;
};

using R = tl::unexpected<Failure>;

Failure fail_at(const Pos* pos, std::string message) {
    Failure f{std::move(message), 0, false};
    if (pos) {
        f.end = pos->end;
        f.has_pos = true;
    }
    return f;
}

// serde's description of an unexpected value.
std::string describe(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer() || v.is_number_unsigned()) return "integer `" + v.dump() + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + rmm_base::json::dump(v);
    if (v.is_array()) return "sequence";
    return "map";
}

Failure invalid_type(const Json& v, const Pos* pos, std::string_view expected) {
    return fail_at(pos, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

const Pos* kid(const Pos* pos, std::size_t i) {
    if (!pos || i >= pos->kids.size()) return nullptr;
    return &pos->kids[i];
}

tl::expected<std::string, Failure> read_text(const Json& v, const Pos* pos) {
    if (!v.is_string()) return R(invalid_type(v, pos, "a string"));
    return v.get<std::string>();
}

tl::expected<std::optional<std::string>, Failure> read_opt_text(const Json& v, const Pos* pos) {
    if (v.is_null()) return std::optional<std::string>();
    auto t = read_text(v, pos);
    if (!t) return R(t.error());
    return std::optional<std::string>(std::move(*t));
}

tl::expected<std::vector<std::string>, Failure> read_texts(const Json& v, const Pos* pos) {
    if (!v.is_array()) return R(invalid_type(v, pos, "a sequence"));
    std::vector<std::string> out;
    std::size_t i = 0;
    for (const auto& e : v) {
        auto t = read_text(e, kid(pos, i++));
        if (!t) return R(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

template <class T>
tl::expected<std::optional<T>, Failure> read_opt_uint(const Json& v, const Pos* pos,
                                                      std::string_view name) {
    if (v.is_null()) return std::optional<T>();
    auto n = rmm_base::json::get_int<T>(v);
    if (n) return std::optional<T>(*n);
    if (n.error() == rmm_base::json::IntError::OutOfRange)
        return R(fail_at(pos, "invalid value: " + describe(v) + ", expected " + std::string(name)));
    return R(invalid_type(v, pos, name));
}

// One field of a record: its key, how to read it, and what an absent key gives.
template <class Rec>
struct Field {
    std::string_view key;
    // Reads the value into the record.
    tl::expected<void, Failure> (*read)(Rec&, const Json&, const Pos*);
    // Absent key: nullptr when required; otherwise sets the default (already in place).
    bool required = false;
    // In the array form a missing trailing element is allowed only for fields that have a
    // default of their own (not for "no value" or required fields).
    bool default_in_array = false;
};

template <class Rec, std::size_t N>
tl::expected<Rec, Failure> read_record(const Json& v, const Pos* pos, std::string_view name,
                                       const std::array<Field<Rec>, N>& fields) {
    Rec rec{};
    const std::string struct_name = "struct " + std::string(name);
    if (v.is_array()) {
        if (v.size() > N)
            return R(fail_at(pos, "invalid length " + std::to_string(v.size()) +
                                      ", expected fewer elements in array"));
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= v.size()) {
                if (!fields[i].default_in_array)
                    return R(fail_at(pos, "invalid length " + std::to_string(v.size()) +
                                              ", expected " + struct_name + " with " +
                                              std::to_string(N) + " elements"));
                continue;
            }
            auto r = fields[i].read(rec, v[i], kid(pos, i));
            if (!r) return R(r.error());
        }
        return rec;
    }
    if (!v.is_object()) return R(invalid_type(v, pos, struct_name));
    std::array<bool, N> seen{};
    std::size_t idx = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++idx) {
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].key != it.key()) continue;
            if (seen[i]) return R(fail_at(pos, "duplicate field `" + it.key() + "`"));
            seen[i] = true;
            auto r = fields[i].read(rec, it.value(), kid(pos, idx));
            if (!r) return R(r.error());
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && fields[i].required)
            return R(fail_at(pos, "missing field `" + std::string(fields[i].key) + "`"));
    return rec;
}

// One member of a record: `read` (an expression over the member's value `fv` and its position
// `fp`) gives the member's value or the failure to report.
// NOLINTBEGIN(bugprone-macro-parentheses): `Rec` names a type, which parentheses would break
#define RMM_FIELD(Rec, key, member, read, in_array)                                    \
    Field<Rec> {                                                                       \
        key,                                                                           \
            [](Rec& r, const Json& fv, const Pos* fp) -> tl::expected<void, Failure> { \
                auto t = read;                                                         \
                if (!t) return R(t.error());                                           \
                r.member = std::move(*t);                                              \
                return {};                                                             \
            },                                                                         \
            false, in_array                                                            \
    }
#define RMM_TEXT_FIELD(Rec, key, member, in_array) \
    RMM_FIELD(Rec, key, member, read_text(fv, fp), in_array)
#define RMM_OPT_TEXT_FIELD(Rec, key, member) \
    RMM_FIELD(Rec, key, member, read_opt_text(fv, fp), false)
#define RMM_TEXTS_FIELD(Rec, key, member) RMM_FIELD(Rec, key, member, read_texts(fv, fp), true)
#define RMM_OPT_UINT_FIELD(Rec, key, member, T, name) \
    RMM_FIELD(Rec, key, member, read_opt_uint<T>(fv, fp, name), false)
// NOLINTEND(bugprone-macro-parentheses)

tl::expected<StorageCredentials, Failure> read_storage(const Json& v, const Pos* pos) {
    using S = StorageCredentials;
    static const std::array<Field<S>, 12> fields{
        RMM_TEXT_FIELD(S, "poolId", pool_id, true),
        [] {
            auto f = RMM_TEXT_FIELD(S, "provider", provider, false);
            f.required = true;
            return f;
        }(),
        RMM_TEXT_FIELD(S, "pathPrefix", path_prefix, true),
        RMM_OPT_TEXT_FIELD(S, "bucket", bucket),
        RMM_OPT_TEXT_FIELD(S, "region", region),
        RMM_OPT_TEXT_FIELD(S, "endpoint", endpoint),
        RMM_OPT_TEXT_FIELD(S, "accessKey", access_key),
        RMM_OPT_TEXT_FIELD(S, "secretKey", secret_key),
        RMM_OPT_TEXT_FIELD(S, "localPath", local_path),
        RMM_OPT_TEXT_FIELD(S, "connectionString", connection_string),
        RMM_OPT_TEXT_FIELD(S, "sasToken", sas_token),
        RMM_OPT_TEXT_FIELD(S, "serviceAccountJson", service_account_json),
    };
    return read_record<S, 12>(v, pos, "StorageCredentials", fields);
}

tl::expected<RetentionPolicy, Failure> read_retention(const Json& v, const Pos* pos) {
    using P = RetentionPolicy;
    static const std::array<Field<P>, 6> fields{
        RMM_TEXT_FIELD(P, "mode", mode, true),
        RMM_OPT_UINT_FIELD(P, "daily", daily, std::uint32_t, "u32"),
        RMM_OPT_UINT_FIELD(P, "weekly", weekly, std::uint32_t, "u32"),
        RMM_OPT_UINT_FIELD(P, "monthly", monthly, std::uint32_t, "u32"),
        RMM_OPT_UINT_FIELD(P, "yearly", yearly, std::uint32_t, "u32"),
        RMM_OPT_UINT_FIELD(P, "days", days, std::uint32_t, "u32"),
    };
    return read_record<P, 6>(v, pos, "RetentionPolicy", fields);
}

tl::expected<DatabaseCredentials, Failure> read_database(const Json& v, const Pos* pos) {
    using D = DatabaseCredentials;
    static const std::array<Field<D>, 6> fields{
        [] {
            auto f = RMM_TEXT_FIELD(D, "engine", engine, false);
            f.required = true;
            return f;
        }(),
        RMM_TEXT_FIELD(D, "host", host, true),
        RMM_OPT_UINT_FIELD(D, "port", port, std::uint16_t, "u16"),
        RMM_OPT_TEXT_FIELD(D, "username", username),
        RMM_OPT_TEXT_FIELD(D, "password", password),
        RMM_TEXTS_FIELD(D, "databases", databases),
    };
    return read_record<D, 6>(v, pos, "DatabaseCredentials", fields);
}

tl::expected<BackupStartConfig, Failure> read_start(const Json& v, const Pos* pos) {
    using B = BackupStartConfig;
    static const std::array<Field<B>, 12> fields{
        RMM_TEXT_FIELD(B, "jobType", job_type, true),
        RMM_TEXT_FIELD(B, "backupType", backup_type, true),
        RMM_TEXT_FIELD(B, "storagePoolId", storage_pool_id, true),
        Field<B>{"storageCredentials",
                 [](B& r, const Json& val, const Pos* p) -> tl::expected<void, Failure> {
                     auto s = read_storage(val, p);
                     if (!s) return R(s.error());
                     r.storage_credentials = std::move(*s);
                     return {};
                 },
                 true, false},
        RMM_TEXTS_FIELD(B, "sourcePaths", source_paths),
        RMM_TEXTS_FIELD(B, "excludePatterns", exclude_patterns),
        RMM_TEXT_FIELD(B, "encryptionMode", encryption_mode, true),
        RMM_OPT_TEXT_FIELD(B, "encryptionKey", encryption_key),
        RMM_OPT_TEXT_FIELD(B, "manifestEncryptionKey", manifest_encryption_key),
        RMM_OPT_TEXT_FIELD(B, "blockEncryptionKey", block_encryption_key),
        Field<B>{"retentionPolicy",
                 [](B& r, const Json& val, const Pos* p) -> tl::expected<void, Failure> {
                     if (val.is_null()) {
                         r.retention_policy.reset();
                         return {};
                     }
                     auto s = read_retention(val, p);
                     if (!s) return R(s.error());
                     r.retention_policy = std::move(*s);
                     return {};
                 },
                 false, false},
        Field<B>{"database",
                 [](B& r, const Json& val, const Pos* p) -> tl::expected<void, Failure> {
                     if (val.is_null()) {
                         r.database.reset();
                         return {};
                     }
                     auto s = read_database(val, p);
                     if (!s) return R(s.error());
                     r.database = std::move(*s);
                     return {};
                 },
                 false, false},
    };
    return read_record<B, 12>(v, pos, "BackupStartConfig", fields);
}

JsonError to_json_error(const Failure& f, std::string_view text) {
    if (!f.has_pos) return JsonError(f.message);
    const auto l = position_of(text, f.end);
    return JsonError(f.message, l.line, l.column);
}

}  // namespace

std::string default_encryption_mode() {
    return "none";
}

tl::expected<Json, JsonError> parse_value(std::string_view text) {
    auto p = parse_with_positions(text);
    if (!p) return tl::unexpected(p.error());
    return std::move(p->value);
}

tl::expected<BackupStartConfig, RmmError> BackupStartConfig::from_json(std::string_view text) {
    auto p = parse_with_positions(text);
    if (!p) return tl::unexpected(RmmError::json(p.error()));
    auto rec = read_start(p->value, &p->pos);
    if (!rec) return tl::unexpected(RmmError::json(to_json_error(rec.error(), text)));
    return std::move(*rec);
}

tl::expected<StorageCredentials, JsonError> storage_from_json(std::string_view text) {
    auto p = parse_with_positions(text);
    if (!p) return tl::unexpected(p.error());
    auto rec = read_storage(p->value, &p->pos);
    if (!rec) return tl::unexpected(to_json_error(rec.error(), text));
    return std::move(*rec);
}

tl::expected<StorageCredentials, JsonError> storage_from_value(const Json& value) {
    auto rec = read_storage(value, nullptr);
    if (!rec) return tl::unexpected(JsonError(rec.error().message));
    return std::move(*rec);
}

}  // namespace rmm_restic::config
