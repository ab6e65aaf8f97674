#include "rmm_restic/ndjson.hpp"

#include <cmath>
#include <limits>

#include "rmm_base/json.hpp"

namespace rmm_restic {

namespace {

using Json = nlohmann::json;

std::optional<Json> parse_json(std::string_view line) {
    auto v = rmm_base::json::parse_strict(line);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Field readers: true when the field is absent (default kept) or read; false when the
// value has the wrong kind or does not fit.
template <class T>
bool read_uint(const Json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    auto n = rmm_base::json::get_int<T>(*it);
    if (!n) return false;
    out = *n;
    return true;
}

bool read_double(const Json& obj, const char* key, double& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

bool read_text(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_texts(const Json& obj, const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
        if (!e.is_string()) return false;
        out.push_back(e.get<std::string>());
    }
    return true;
}

std::optional<ndjson::RestoreSummaryMsg> read_restore(const Json& o) {
    ndjson::RestoreSummaryMsg m;
    if (read_uint(o, "total_files", m.total_files) &&
        read_uint(o, "files_restored", m.files_restored) &&
        read_uint(o, "total_bytes", m.total_bytes) &&
        read_uint(o, "bytes_restored", m.bytes_restored))
        return m;
    return std::nullopt;
}

}  // namespace

namespace ndjson {

std::optional<ResticMsg> parse_line(std::string_view line) {
    auto v = parse_json(line);
    if (!v) return std::nullopt;
    if (!v->is_object()) return ResticMsg(Other{});
    auto mt = v->find("message_type");
    if (mt == v->end() || !mt->is_string()) return ResticMsg(Other{});
    const auto& type = mt->get_ref<const std::string&>();
    if (type == "status") {
        StatusMsg m;
        if (read_double(*v, "percent_done", m.percent_done) &&
            read_uint(*v, "total_files", m.total_files) &&
            read_uint(*v, "files_done", m.files_done) &&
            read_uint(*v, "total_bytes", m.total_bytes) &&
            read_uint(*v, "bytes_done", m.bytes_done) &&
            read_texts(*v, "current_files", m.current_files))
            return ResticMsg(std::move(m));
        return std::nullopt;
    }
    if (type == "summary") {
        SummaryMsg m;
        if (read_uint(*v, "total_files_processed", m.total_files_processed) &&
            read_uint(*v, "total_bytes_processed", m.total_bytes_processed) &&
            read_double(*v, "total_duration", m.total_duration) &&
            read_text(*v, "snapshot_id", m.snapshot_id))
            return ResticMsg(std::move(m));
        return std::nullopt;
    }
    if (type == "error") {
        ErrorMsg m;
        if (auto it = v->find("error"); it != v->end()) m.error = *it;
        return ResticMsg(std::move(m));
    }
    return ResticMsg(Other{});
}

std::optional<RestoreSummaryMsg> parse_restore_line(std::string_view line) {
    auto v = parse_json(line);
    if (!v || !v->is_object()) return std::nullopt;
    auto mt = v->find("message_type");
    if (mt == v->end() || !mt->is_string()) return std::nullopt;
    const auto& type = mt->get_ref<const std::string&>();
    if (type != "summary" && type != "status") return std::nullopt;
    return read_restore(*v);
}

std::uint32_t whole_seconds(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::floor(seconds));
}

}  // namespace ndjson

namespace list {

std::optional<LsEntry> parse_ls_line(std::string_view line) {
    auto v = parse_json(line);
    if (!v || !v->is_object()) return std::nullopt;
    std::string struct_type;
    LsEntry e;
    if (!read_text(*v, "struct_type", struct_type) || !read_text(*v, "path", e.path) ||
        !read_text(*v, "type", e.node_type) || !read_uint(*v, "size", e.size) ||
        !read_text(*v, "mtime", e.mtime))
        return std::nullopt;
    if (struct_type != "node" || e.path.empty()) return std::nullopt;
    return e;
}

}  // namespace list

}  // namespace rmm_restic
