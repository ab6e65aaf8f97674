#include "rmm_self_update/watchdog/marker.hpp"

#include <rmm_base/fs.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/time.hpp>

#include <cerrno>
#include <limits>
#include <system_error>

namespace rmm_self_update::watchdog {

namespace {

// Read whole, whatever their size.
constexpr std::size_t kMaxStateFile = std::numeric_limits<std::size_t>::max();

WatchdogIoError from_fs(const rmm_base::fs::FsError& e) {
    return {e.code, e.message()};
}

}  // namespace

namespace marker {

std::string serialize(const InstallPendingMarker& m) {
    rmm_base::json::OrderedJson j = rmm_base::json::OrderedJson::object();
    j["installed_at"] = m.installed_at;
    j["new_version"] = m.new_version;
    j["previous_version"] = m.previous_version;
    return rmm_base::json::dump(j, 2);
}

std::string installed_at_now(const rmm_agent_api::TimeSource& time) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(time.now());
    const auto ns = rmm_base::time::subsec_nanos(now);
    int digits = 9;
    if (ns == 0) {
        digits = 0;
    } else if (ns % 1'000'000 == 0) {
        digits = 3;
    } else if (ns % 1'000 == 0) {
        digits = 6;
    }
    return rmm_base::time::format_rfc3339(now, digits, rmm_base::time::UtcSuffix::PlusZero);
}

tl::expected<std::optional<InstallPendingMarker>, WatchdogIoError> MarkerStore::read() const {
    auto text = rmm_base::fs::read_file(path(), kMaxStateFile);
    if (!text) {
        if (text.error().code == ENOENT) return std::optional<InstallPendingMarker>{};
        return tl::unexpected(from_fs(text.error()));
    }
    auto fail = [](const std::string& why) {
        return tl::unexpected(WatchdogIoError{EINVAL, "install-pending parse error: " + why});
    };
    if (!rmm_base::text::is_utf8(*text)) return fail("stream did not contain valid UTF-8");
    auto doc = rmm_base::json::parse_strict(*text);
    if (!doc) return fail(doc.error().to_string());
    if (!doc->is_object()) return fail("invalid type: expected struct InstallPendingMarker");
    InstallPendingMarker m;
    for (const auto& [name, field] :
         {std::pair{"installed_at", &m.installed_at}, std::pair{"new_version", &m.new_version},
          std::pair{"previous_version", &m.previous_version}}) {
        auto it = doc->find(name);
        if (it == doc->end()) return fail(std::string("missing field `") + name + "`");
        if (!it->is_string())
            return fail(std::string("invalid type for `") + name + "`: expected a string");
        *field = it->get<std::string>();
    }
    return std::optional<InstallPendingMarker>(std::move(m));
}

tl::expected<void, WatchdogIoError> MarkerStore::write(const InstallPendingMarker& m) const {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return tl::unexpected(WatchdogIoError{ec.value(), rmm_base::io_error_text(ec.value())});
    // Replaced whole by a rename, with no flush to stable storage; a rename that fails
    // leaves the temporary file where it is.
    rmm_base::fs::AtomicWriteOptions opts;
    opts.mode = rmm_base::fs::plain_create_mode();
    opts.temp_name = rmm_base::fs::TempName::AppendTmp;
    opts.keep_temp_after_failed_rename = true;
    auto r = rmm_base::fs::write_atomic(path(), serialize(m), opts);
    if (!r) return tl::unexpected(from_fs(r.error()));
    return {};
}

tl::expected<void, WatchdogIoError> MarkerStore::clear() const {
    std::error_code ec;
    std::filesystem::remove(path(), ec);
    if (ec && ec.value() != ENOENT) {
        return tl::unexpected(WatchdogIoError{ec.value(), rmm_base::io_error_text(ec.value())});
    }
    return {};
}

}  // namespace marker

namespace version_assert {

std::optional<std::string> read_previous_version(const std::filesystem::path& state_dir) {
    auto text = rmm_base::fs::read_file(state_dir / "previous" / "version.json", kMaxStateFile);
    if (!text || !rmm_base::text::is_utf8(*text)) return std::nullopt;
    auto doc = rmm_base::json::parse_strict(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("version");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    auto v = std::string(rmm_base::text::trim(it->get_ref<const std::string&>()));
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace version_assert

}  // namespace rmm_self_update::watchdog
