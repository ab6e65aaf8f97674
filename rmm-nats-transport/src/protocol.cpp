#include "rmm_nats_transport/protocol.hpp"
#include <rmm_base/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "rmm_base/text.hpp"

namespace rmm_nats_transport::protocol {

namespace {

// Upper bound on one message's size as announced by the server; a larger figure is a
// protocol violation, not a reason to allocate.
constexpr std::size_t kMaxMessageSize = 64u * 1024 * 1024;

bool is_sep(char c) {
    return c == ' ' || c == '\t';
}

// Splits a control line's arguments on runs of spaces and tabs (at most 6 kept).
std::size_t split_args(std::string_view s, std::array<std::string_view, 6>& args) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_sep(s[i])) ++i;
        if (i >= s.size()) break;
        std::size_t start = i;
        while (i < s.size() && !is_sep(s[i])) ++i;
        if (n == args.size()) return n + 1;
        args[n++] = s.substr(start, i - start);
    }
    return n;
}

std::string upper_op(std::string_view line, std::string_view& rest) {
    std::size_t end = 0;
    while (end < line.size() && !is_sep(line[end])) ++end;
    rest = line.substr(end);
    return rmm_base::text::to_upper_ascii(line.substr(0, end));
}

std::optional<std::size_t> parse_size(std::string_view s) {
    auto v = rmm_base::text::parse_int<std::uint64_t>(s);
    if (!v || *v > kMaxMessageSize) return std::nullopt;
    return static_cast<std::size_t>(*v);
}

}  // namespace

void Parser::reset() {
    buf_.clear();
    pos_ = 0;
    scan_ = 0;
    in_payload_ = false;
    pending_ = ServerOp{};
}

tl::expected<void, std::string> Parser::feed(std::string_view data, std::vector<ServerOp>& out) {
    // Drop consumed bytes before growing the buffer.
    if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(data);
    for (;;) {
        std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
        if (in_payload_) {
            if (avail.size() < total_len_ + 2) break;
            if (avail[total_len_] != '\r' || avail[total_len_ + 1] != '\n')
                return tl::make_unexpected(std::string("message payload not followed by CRLF"));
            std::string_view body = avail.substr(header_len_, total_len_ - header_len_);
            pending_.payload.assign(body.begin(), body.end());
            out.push_back(std::move(pending_));
            pending_ = ServerOp{};
            in_payload_ = false;
            pos_ += total_len_ + 2;
            continue;
        }
        std::size_t from = scan_ > 0 ? scan_ - 1 : 0;
        std::size_t crlf = avail.find("\r\n", from);
        if (crlf == std::string_view::npos) {
            if (avail.size() > max_control_line_)
                return tl::make_unexpected(std::string("control line too long"));
            scan_ = avail.size();
            break;
        }
        if (crlf > max_control_line_)
            return tl::make_unexpected(std::string("control line too long"));
        std::string_view line = avail.substr(0, crlf);
        pos_ += crlf + 2;
        scan_ = 0;
        if (auto r = parse_control(line, out); !r) return r;
    }
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    return {};
}

tl::expected<void, std::string> Parser::parse_control(std::string_view line,
                                                      std::vector<ServerOp>& out) {
    std::string_view rest;
    std::string op = upper_op(line, rest);
    auto bad = [&](std::string_view what) {
        return tl::make_unexpected("malformed " + std::string(what) + " line");
    };
    if (op == "MSG" || op == "HMSG") {
        const bool hmsg = op == "HMSG";
        std::array<std::string_view, 6> a{};
        std::size_t n = split_args(rest, a);
        ServerOp m;
        m.type = ServerOp::Type::Msg;
        std::optional<std::size_t> hdr = 0;
        std::optional<std::size_t> total;
        if (!hmsg && n == 3) {
            total = parse_size(a[2]);
        } else if (!hmsg && n == 4) {
            m.reply = std::string(a[2]);
            total = parse_size(a[3]);
        } else if (hmsg && n == 4) {
            hdr = parse_size(a[2]);
            total = parse_size(a[3]);
        } else if (hmsg && n == 5) {
            m.reply = std::string(a[2]);
            hdr = parse_size(a[3]);
            total = parse_size(a[4]);
        } else {
            return bad(op);
        }
        auto sid = rmm_base::text::parse_int<std::uint64_t>(a[1]);
        if (!sid || !hdr || !total || *hdr > *total) return bad(op);
        m.subject = std::string(a[0]);
        m.sid = *sid;
        pending_ = std::move(m);
        header_len_ = *hdr;
        total_len_ = *total;
        in_payload_ = true;
        return {};
    }
    if (op == "PING") {
        out.push_back(ServerOp{ServerOp::Type::Ping, {}, {}, 0, {}, {}});
        return {};
    }
    if (op == "PONG") {
        out.push_back(ServerOp{ServerOp::Type::Pong, {}, {}, 0, {}, {}});
        return {};
    }
    if (op == "+OK") {
        out.push_back(ServerOp{ServerOp::Type::Ok, {}, {}, 0, {}, {}});
        return {};
    }
    if (op == "-ERR") {
        std::string_view text = rmm_base::text::trim_ascii(rest);
        if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
            text = text.substr(1, text.size() - 2);
        out.push_back(ServerOp{ServerOp::Type::Err, std::string(text), {}, 0, {}, {}});
        return {};
    }
    if (op == "INFO") {
        out.push_back(ServerOp{
            ServerOp::Type::Info, std::string(rmm_base::text::trim_ascii(rest)), {}, 0, {}, {}});
        return {};
    }
    std::string shown(line.substr(0, std::min<std::size_t>(line.size(), 32)));
    return tl::make_unexpected("unknown protocol operation " + rmm_base::text::debug_quote(shown));
}

tl::expected<ServerInfo, std::string> parse_info(std::string_view json) {
    nlohmann::json j = rmm_base::json::parse_bounded(json).value_or(
        nlohmann::json(nlohmann::json::value_t::discarded));
    if (j.is_discarded() || !j.is_object())
        return tl::make_unexpected(std::string("INFO is not a JSON object"));
    ServerInfo info;
    if (auto it = j.find("server_id"); it != j.end() && it->is_string())
        info.server_id = it->get<std::string>();
    if (auto it = j.find("max_payload"); it != j.end() && it->is_number_unsigned())
        info.max_payload = static_cast<std::int64_t>(std::min<std::uint64_t>(
            it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    else if (it != j.end() && it->is_number_integer())
        info.max_payload = it->get<std::int64_t>();
    if (auto it = j.find("headers"); it != j.end() && it->is_boolean())
        info.headers = it->get<bool>();
    if (auto it = j.find("auth_required"); it != j.end() && it->is_boolean())
        info.auth_required = it->get<bool>();
    if (auto it = j.find("nonce"); it != j.end() && it->is_string())
        info.nonce = it->get<std::string>();
    return info;
}

std::string encode_connect(const ConnectOptions& o) {
    nlohmann::ordered_json j;
    j["verbose"] = false;
    j["pedantic"] = false;
    j["tls_required"] = false;
    j["name"] = o.name;
    j["lang"] = o.lang;
    j["version"] = o.version;
    j["protocol"] = 1;
    j["headers"] = true;
    if (o.jwt) j["jwt"] = *o.jwt;
    if (o.sig) j["sig"] = *o.sig;
    std::string out = "CONNECT ";
    out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += "\r\n";
    return out;
}

void append_pub(std::string& out, std::string_view subject, std::string_view payload) {
    char size[24];
    auto [end, ec] = std::to_chars(size, size + sizeof size, payload.size());
    (void)ec;
    out.reserve(out.size() + subject.size() + payload.size() + 32);
    out += "PUB ";
    out += subject;
    out += ' ';
    out.append(size, end);
    out += "\r\n";
    out += payload;
    out += "\r\n";
}

void append_sub(std::string& out, std::string_view subject, std::uint64_t sid) {
    out += "SUB ";
    out += subject;
    out += ' ';
    out += std::to_string(sid);
    out += "\r\n";
}

void append_unsub(std::string& out, std::uint64_t sid) {
    out += "UNSUB ";
    out += std::to_string(sid);
    out += "\r\n";
}

bool is_valid_subject(std::string_view subject) noexcept {
    if (subject.empty()) return false;
    for (unsigned char c : subject)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace rmm_nats_transport::protocol
