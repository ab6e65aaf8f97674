#include "rmm_alerts/bootstrap.hpp"
#include <rmm_base/fs.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/yaml_guard.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <yaml-cpp/yaml.h>

#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include "rmm_alerts/rule_parser.hpp"

namespace rmm_alerts::bootstrap {
namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A YAML node as JSON: plain scalars keep their YAML type (null, bool, integer, float),
// quoted scalars are strings.
nlohmann::json to_json(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Sequence: {
            auto arr = nlohmann::json::array();
            for (const auto& e : node) arr.push_back(to_json(e));
            return arr;
        }
        case YAML::NodeType::Map: {
            auto obj = nlohmann::json::object();
            for (const auto& kv : node) obj[kv.first.as<std::string>()] = to_json(kv.second);
            return obj;
        }
        case YAML::NodeType::Scalar:
            break;
    }
    const std::string& s = node.Scalar();
    if (node.Tag() == "!") return s;
    if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    if (auto i = rmm_base::text::parse_int<std::int64_t>(s, {.allow_plus = true})) return *i;
    if (auto u = rmm_base::text::parse_int<std::uint64_t>(s, {.allow_plus = true})) return *u;
    if (auto d = rmm_base::text::parse_double(s, {.allow_plus = true})) return *d;
    return s;
}

tl::expected<std::string, std::string> read_text_file(const std::string& path) {
    // A regular file of at most 16 MiB: a FIFO or a device never holds up start-up.
    auto read =
        rmm_base::fs::read_regular_file(path, 16 * 1024 * 1024, rmm_base::fs::Links::Follow);
    if (!read) {
        if (read.error().code == rmm_base::fs::kNotRegularFile)
            return tl::unexpected(std::string("not a regular file"));
        return tl::unexpected(rmm_base::io_error_text(read.error().code));
    }
    std::string out = std::move(*read);
    if (!rmm_base::text::is_utf8(out))
        return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return out;
}

}  // namespace

tl::expected<nlohmann::json, std::string> read_alerts_policy(const std::string& value) {
    nlohmann::json doc;
    if (!value.empty() && value.front() == '/') {
        auto text = read_text_file(value);
        if (!text) return tl::unexpected("read " + value + ": " + text.error());
        if (ends_with(value, ".yaml") || ends_with(value, ".yml")) {
            if (auto bounded = rmm_base::yaml::check_bounded(*text); !bounded)
                return tl::unexpected("yaml parse: " + bounded.error());
            try {
                doc = to_json(YAML::Load(*text));
            } catch (const std::exception& e) {
                return tl::unexpected(std::string("yaml parse: ") + e.what());
            }
        } else {
            auto parsed = rmm_base::json::parse_bounded(*text);
            if (!parsed) return tl::unexpected("json parse: " + parsed.error().to_string());
            doc = std::move(*parsed);
        }
    } else {
        auto parsed = rmm_base::json::parse_bounded(value);
        if (!parsed) return tl::unexpected("json parse (inline): " + parsed.error().to_string());
        doc = std::move(*parsed);
    }
    if (doc.is_object()) {
        if (auto it = doc.find("alertsPolicy"); it != doc.end()) return *it;
    }
    return doc;
}

void load_alerts_bootstrap(const SharedEngine& engine, const std::optional<std::string>& value) {
    if (!value) {
        rmm_base::log::info(
            kTarget,
            "VELTRANE_ALERTS_POLICY not set; engine is empty until heartbeat_response wiring lands",
            {{"event", "daemon.alerts_bootstrap_absent"}});
        return;
    }
    auto policy = read_alerts_policy(*value);
    if (!policy) {
        rmm_base::log::warn(
            kTarget, "VELTRANE_ALERTS_POLICY could not be loaded \u2014 engine stays empty",
            {{"event", "daemon.alerts_bootstrap_load_err"}, {"error", policy.error()}});
        return;
    }
    auto parsed = parse_alerts_policy(*policy);
    if (!parsed) {
        rmm_base::log::warn(kTarget,
                            "VELTRANE_ALERTS_POLICY present but invalid \u2014 engine stays empty",
                            {{"event", "daemon.alerts_bootstrap_parse_err"},
                             {"error", parsed.error().to_string()}});
        return;
    }
    std::size_t rule_count = 0;
    {
        std::lock_guard lock(engine->mu);
        engine->engine.reload_rules(std::move(parsed->rules), parsed->default_cooldown_s);
        rule_count = engine->engine.rules().size();
    }
    rmm_base::log::info(kTarget, "",
                        {{"event", "daemon.alerts_bootstrap_loaded"},
                         {"source", !value->empty() && value->front() == '/' ? "file" : "env"},
                         {"path", *value},
                         {"rule_count", static_cast<std::uint64_t>(rule_count)}});
}

}  // namespace rmm_alerts::bootstrap
