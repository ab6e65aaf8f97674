#include "rmm_firewall/firewall_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>
#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>
#include <rmm_common/ids.hpp>

#include "text.hpp"

namespace rmm_firewall {

namespace fs = std::filesystem;
namespace ft = rmm_firewall::text;
namespace fr = rmm_common::firewall;
using fr::FirewallEngineKind;
using fr::FirewallRule;

namespace {

constexpr std::string_view kTarget = "rmm_firewall::firewall_snapshot";

std::string os_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

tl::expected<void, std::string> prepare_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(os_text(ec.value()));
    if (::chmod(dir.c_str(), 0700) != 0) return tl::unexpected(os_text(errno));
    return {};
}

// Create-new, 0600 whatever the umask, all bytes written.
tl::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(os_text(errno));
    if (::fchmod(fd, 0600) != 0) {
        const int e = errno;
        ::close(fd);
        return tl::unexpected(os_text(e));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return tl::unexpected(os_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return tl::unexpected(os_text(errno));
    return {};
}

// A file of the directory: a regular file, not a link, opened without waiting (a FIFO in its
// place does not hold the caller) and read up to the snapshot limit (a link to a device that
// never ends is not read at all).
tl::expected<std::string, std::string> read_stored(const fs::path& path) {
    auto text = rmm_base::fs::read_regular_file(path, kSnapshotLimit, rmm_base::fs::Links::Refuse);
    if (text) return std::move(*text);
    if (text.error().code == rmm_base::fs::kNotRegularFile)
        return tl::unexpected(std::string("not a regular file"));
    if (text.error().code == EFBIG)
        return tl::unexpected("larger than " + std::to_string(kSnapshotLimit) + " bytes");
    return tl::unexpected(text.error().message());
}

tl::expected<void, std::string> remove_if_present(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (::unlink(path.c_str()) != 0) return tl::unexpected(os_text(errno));
    return {};
}

nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<std::string> opt_text(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json rule_json(const FirewallRule& r) {
    nlohmann::json j;
    j["chain"] = std::string(fr::chain_text(r.chain));
    j["action"] = std::string(fr::action_text(r.action));
    j["protocol"] = r.protocol ? nlohmann::json(std::string(fr::protocol_text(*r.protocol)))
                               : nlohmann::json(nullptr);
    j["source"] = opt_json(r.source);
    j["destination"] = opt_json(r.destination);
    j["port"] = opt_json(r.port);
    j["interface_in"] = opt_json(r.interface_in);
    j["interface_out"] = opt_json(r.interface_out);
    j["conn_state"] = r.conn_state ? nlohmann::json(*r.conn_state) : nlohmann::json(nullptr);
    j["comment"] = opt_json(r.comment);
    return j;
}

std::optional<FirewallRule> rule_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    FirewallRule r;
    auto chain = fr::chain_from_text(opt_text(j, "chain").value_or(""));
    auto action = fr::action_from_text(opt_text(j, "action").value_or(""));
    if (!chain || !action) return std::nullopt;
    r.chain = *chain;
    r.action = *action;
    if (auto p = opt_text(j, "protocol")) {
        r.protocol = fr::protocol_from_text(*p);
        if (!r.protocol) return std::nullopt;
    }
    r.source = opt_text(j, "source");
    r.destination = opt_text(j, "destination");
    r.port = opt_text(j, "port");
    r.interface_in = opt_text(j, "interface_in");
    r.interface_out = opt_text(j, "interface_out");
    if (const auto it = j.find("conn_state"); it != j.end() && it->is_array()) {
        std::vector<std::string> states;
        for (const auto& s : *it) {
            if (!s.is_string()) return std::nullopt;
            states.push_back(s.get<std::string>());
        }
        r.conn_state = std::move(states);
    }
    r.comment = opt_text(j, "comment");
    // It was checked when it came in; a file that no longer passes is not used.
    if (!fr::validate_firewall_rule(r)) return std::nullopt;
    return r;
}

// The change of a session as JSON: apply order, engine, operation, rule, rule id and the
// rule the id named.
nlohmann::json change_json(const ConfirmedChange& c) {
    nlohmann::json j;
    j["seq"] = c.seq;
    j["engine"] = static_cast<unsigned>(c.engine);
    j["operation"] = c.operation;
    j["rule"] = c.rule ? rule_json(*c.rule) : nlohmann::json(nullptr);
    j["rule_id"] = opt_json(c.rule_id);
    if (c.target) j["target"] = {{"scope", c.target->scope}, {"body", c.target->body}};
    return j;
}

std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ConfirmedChange> parse_change(std::string id, const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    ConfirmedChange c;
    c.session_id = std::move(id);
    const auto seq = j.find("seq");
    const auto engine = j.find("engine");
    if (seq == j.end() || !seq->is_number_unsigned() || engine == j.end() ||
        !engine->is_number_unsigned() || engine->get<std::uint64_t>() > 3)
        return std::nullopt;
    c.seq = seq->get<std::uint64_t>();
    c.engine = static_cast<FirewallEngineKind>(engine->get<std::uint64_t>());
    c.operation = opt_text(j, "operation").value_or("");
    if (c.operation != "add" && c.operation != "delete" && c.operation != "edit")
        return std::nullopt;
    if (const auto it = j.find("rule"); it != j.end() && !it->is_null()) {
        c.rule = rule_from_json(*it);
        if (!c.rule) return std::nullopt;
    }
    c.rule_id = opt_text(j, "rule_id");
    if (const auto it = j.find("target"); it != j.end() && it->is_object()) {
        auto scope = opt_text(*it, "scope");
        auto body = opt_text(*it, "body");
        if (!scope || !body) return std::nullopt;
        c.target = RuleKey{*scope, *body};
    }
    if (c.operation != "delete" && !c.rule) return std::nullopt;
    if (c.operation != "add" && !c.rule_id) return std::nullopt;
    return c;
}

std::optional<ConfirmedChange> parse_confirmed(std::string id, std::string_view text) {
    return parse_change(std::move(id), nlohmann::json::parse(text, nullptr, false));
}

std::optional<SessionRecord> parse_session(std::string id, std::string_view text) {
    SessionRecord r;
    r.session_id = std::move(id);
    bool engine = false;
    bool deadline = false;
    for (auto line : ft::lines(text)) {
        if (line.substr(0, 7) == "engine=") {
            auto n = ft::parse_u32(line.substr(7));
            if (!n || *n > 3) return std::nullopt;
            r.engine = static_cast<FirewallEngineKind>(*n);
            engine = true;
        } else if (line.substr(0, 4) == "seq=") {
            auto n = ft::parse_u64(line.substr(4));
            if (!n) return std::nullopt;
            r.seq = *n;
        } else if (line.substr(0, 9) == "deadline=") {
            auto n = ft::parse_u64(line.substr(9));
            if (!n) return std::nullopt;
            // A deadline past the clock's range is one that never comes.
            r.deadline_unix = static_cast<std::int64_t>(
                std::min<std::uint64_t>(*n, std::numeric_limits<std::int64_t>::max()));
            deadline = true;
        } else if (line == "saved=1") {
            r.saved_since = true;
        } else if (line.substr(0, 7) == "change=") {
            // A change that cannot be read leaves the session without one: it is then
            // restored at the next start instead of waiting for its deadline.
            r.change =
                parse_change(r.session_id, nlohmann::json::parse(line.substr(7), nullptr, false));
        }
    }
    if (!engine || !deadline) return std::nullopt;
    if (r.change && (r.change->seq != r.seq || r.change->engine != r.engine)) r.change.reset();
    return r;
}

// The session ids of the directory's files that end with `suffix`, with their paths.
std::vector<std::pair<std::string, fs::path>> files_with(const fs::path& dir,
                                                         std::string_view suffix) {
    std::vector<std::pair<std::string, fs::path>> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        auto id = name.substr(0, name.size() - suffix.size());
        if (!rmm_common::ids::is_uuid_like(id)) continue;
        out.emplace_back(std::move(id), it->path());
    }
    return out;
}

// The records read from the directory's files that end with `suffix`; a file that cannot be
// read or parsed is passed over with a warning.
template <class Parse>
auto read_records(const fs::path& dir, std::string_view suffix, Parse parse) {
    std::vector<typename decltype(parse(std::string(), std::string_view()))::value_type> out;
    for (const auto& [id, path] : files_with(dir, suffix)) {
        auto text = read_stored(path);
        auto record = text ? parse(id, *text) : std::nullopt;
        if (!record) {
            rmm_base::log::warn(kTarget, "",
                                {{"event", "firewall.session.record_skipped"},
                                 {"path", rmm_base::text::to_utf8_lossy(path.string())},
                                 {"error", text ? std::string("not a record") : text.error()}});
            continue;
        }
        out.push_back(std::move(*record));
    }
    return out;
}

// Writes the record file of `session_id` with the ending `suffix` anew.
tl::expected<void, std::string> write_record(const fs::path& dir, std::string_view session_id,
                                             std::string_view suffix, std::string_view text) {
    if (!rmm_common::ids::is_uuid_like(session_id))
        return tl::unexpected(std::string("firewall snapshot session_id must be a canonical UUID"));
    if (auto d = prepare_dir(dir); !d) return tl::unexpected(d.error());
    const auto path = dir / (std::string(session_id) + std::string(suffix));
    // Written beside and renamed over the old one: a record is never missing or half written.
    const auto fresh = dir / (std::string(session_id) + std::string(suffix) + ".new");
    (void)remove_if_present(fresh);
    if (auto w = write_new(fresh, text); !w) return w;
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        const int e = errno;
        (void)remove_if_present(fresh);
        return tl::unexpected(os_text(e));
    }
    return {};
}

// The checks before a snapshot is written: a canonical session id, the size limit, the
// directory made.
tl::expected<void, std::string> prepare_snapshot(const fs::path& dir, std::string_view session_id,
                                                 std::string_view bytes) {
    if (!rmm_common::ids::is_uuid_like(session_id))
        return tl::unexpected(std::string("firewall snapshot session_id must be a canonical UUID"));
    if (bytes.size() > kSnapshotLimit)
        return tl::unexpected("snapshot of " + std::to_string(bytes.size()) +
                              " bytes exceeds the 102400-byte limit");
    return prepare_dir(dir);
}

}  // namespace

tl::expected<fs::path, std::string> SnapshotStore::write_snapshot(std::string_view session_id,
                                                                  std::string_view bytes) const {
    if (auto ready = prepare_snapshot(dir_, session_id, bytes); !ready)
        return tl::unexpected(ready.error());
    const auto path = dir_ / (std::string(session_id) + ".snap");
    if (auto w = write_new(path, bytes); !w) return tl::unexpected(w.error());
    return path;
}

tl::expected<std::string, std::string> SnapshotStore::read_snapshot(
    std::string_view session_id) const {
    return read_stored(dir_ / (std::string(session_id) + ".snap"));
}

tl::expected<void, std::string> SnapshotStore::replace_snapshot(std::string_view session_id,
                                                                std::string_view bytes) const {
    if (auto ready = prepare_snapshot(dir_, session_id, bytes); !ready)
        return tl::unexpected(ready.error());
    const auto path = dir_ / (std::string(session_id) + ".snap");
    const auto fresh = dir_ / (std::string(session_id) + ".snap.new");
    (void)remove_if_present(fresh);
    if (auto w = write_new(fresh, bytes); !w) return w;
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        const int e = errno;
        (void)remove_if_present(fresh);
        return tl::unexpected(os_text(e));
    }
    return {};
}

tl::expected<void, std::string> SnapshotStore::delete_snapshot(std::string_view session_id) const {
    return remove_if_present(dir_ / (std::string(session_id) + ".snap"));
}

tl::expected<void, std::string> SnapshotStore::write_session(const SessionRecord& record) const {
    auto text = "engine=" + std::to_string(static_cast<int>(record.engine)) +
                "\ndeadline=" + std::to_string(record.deadline_unix) +
                "\nseq=" + std::to_string(record.seq) + "\n";
    if (record.saved_since) text += "saved=1\n";
    if (record.change) text += "change=" + dump(change_json(*record.change)) + "\n";
    return write_record(dir_, record.session_id, ".session", text);
}

tl::expected<void, std::string> SnapshotStore::delete_session(std::string_view session_id) const {
    return remove_if_present(dir_ / (std::string(session_id) + ".session"));
}

std::vector<SessionRecord> SnapshotStore::list_sessions() const {
    auto out = read_records(dir_, ".session", parse_session);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
    return out;
}

tl::expected<void, std::string> SnapshotStore::write_confirmed(const ConfirmedChange& c) const {
    return write_record(dir_, c.session_id, ".confirmed", dump(change_json(c)));
}

tl::expected<void, std::string> SnapshotStore::delete_confirmed(std::string_view session_id) const {
    return remove_if_present(dir_ / (std::string(session_id) + ".confirmed"));
}

std::vector<ConfirmedChange> SnapshotStore::list_confirmed() const {
    auto out = read_records(dir_, ".confirmed", parse_confirmed);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    return out;
}

tl::expected<void, std::string> SnapshotStore::cleanup_expired(
    const rmm_agent_api::TimeSource* time) const {
    const std::int64_t now = time->unix_seconds();
    struct stat dst {};
    if (::stat(dir_.c_str(), &dst) != 0) return {};
    // Sessions still pending (their timer has not run out a day ago).
    std::vector<std::string> pending;
    for (const auto& s : list_sessions())
        if (now - kSnapshotMaxAgeSeconds <= s.deadline_unix) pending.push_back(s.session_id);
    const std::string_view confirmed = ".confirmed";
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return tl::unexpected(os_text(ec.value()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return tl::unexpected(os_text(ec.value()));
        const auto path = it->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(os_text(errno));
        const auto name = path.filename().string();
        const auto dot = name.rfind('.');
        const auto stem = dot == std::string::npos ? name : name.substr(0, dot);
        if (std::find(pending.begin(), pending.end(), stem) != pending.end()) continue;
        if (!pending.empty() && name.size() > confirmed.size() &&
            name.compare(name.size() - confirmed.size(), confirmed.size(), confirmed) == 0)
            continue;
        const std::int64_t mtime = st.st_mtim.tv_sec;
        if (mtime > now) continue;
        if (now - mtime > kSnapshotMaxAgeSeconds) (void)::unlink(path.c_str());
    }
    if (ec) return tl::unexpected(os_text(ec.value()));
    return {};
}

}  // namespace rmm_firewall
