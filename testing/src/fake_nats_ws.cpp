// The scripted NATS server over a plain websocket (see the header). The websocket layer is
// the little a server needs: the upgrade answer, unmasked frames out, masked frames in.
#include "rmm_testing/fake_nats_ws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "rmm_testing/raw_peers.hpp"

namespace rmm_testing {

namespace {

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool read_exactly(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The value of a header in a request head (case-insensitive name); empty when missing.
std::string header_value(const std::string& head, std::string_view name) {
    const std::string lowered = lower(head);
    const std::string key = "\r\n" + lower(name) + ":";
    const auto at = lowered.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    const auto end = head.find("\r\n", start);
    while (start < end && head[start] == ' ') ++start;
    auto stop = end;
    while (stop > start && head[stop - 1] == ' ') --stop;
    return head.substr(start, stop - start);
}

std::string websocket_accept(const std::string& key) {
    const std::string text = key + std::string(kWsGuid);
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::array<unsigned char, 64> b64{};
    const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

// One unmasked binary frame (or another opcode) from the server.
bool send_frame(int fd, std::string_view data, unsigned char opcode = 0x2) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (data.size() < 126) {
        frame.push_back(static_cast<char>(data.size()));
    } else if (data.size() <= 0xFFFF) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
        frame.push_back(static_cast<char>(data.size() & 0xFF));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i)
            frame.push_back(
                static_cast<char>((static_cast<std::uint64_t>(data.size()) >> (8 * i)) & 0xFF));
    }
    frame.append(data);
    return write_fully(fd, frame);
}

// Whether `subject` matches the subscription `pattern` ('*' one token, '>' the rest).
bool subject_matches(std::string_view pattern, std::string_view subject) {
    auto next_token = [](std::string_view& s) {
        const auto dot = s.find('.');
        std::string_view token = s.substr(0, dot);
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        return token;
    };
    while (!pattern.empty()) {
        const std::string_view p = next_token(pattern);
        if (subject.empty()) return false;
        if (p == ">") return true;
        const std::string_view t = next_token(subject);
        if (p != "*" && p != t) return false;
    }
    return subject.empty();
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

struct FakeNatsWs::Impl {
    // What one session has read so far.
    struct SessionState {
        int fd = -1;
        int session = 0;
        std::int64_t limit = 0;
        std::optional<std::pair<std::string, std::size_t>> pub;  // a PUB awaiting its payload
        bool ponged = false;
        int messages = 0;  // websocket messages begun
    };

    mutable std::mutex mu;
    std::string announced = "1048576";
    std::optional<std::int64_t> enforced;
    bool refusing = false;
    bool drop_after_handshake = false;
    std::optional<std::string> drop_at_pub;
    bool holding_pongs = false;
    std::map<int, int> held;  // open sessions' held PONGs: fd → count
    int sessions = 0;
    int refused = 0;
    std::string after_info;  // sent with the INFO of later sessions
    std::vector<Publication> publications;
    std::vector<std::size_t> pub_sizes;
    std::vector<Operation> operations;
    std::set<int> open_fds;
    // Open sessions' subscriptions: fd → (sid → subject).
    std::map<int, std::map<std::string, std::string>> subs;
    // Frames to one connection are written whole: a session's own answers and delivered
    // messages come from different threads.
    std::mutex write_mu;
    std::unique_ptr<RawPeer> peer;  // last: its connections end before the state above

    bool send(int fd, std::string_view data, unsigned char opcode = 0x2) {
        std::lock_guard lk(write_mu);
        return send_frame(fd, data, opcode);
    }
    void serve(int fd, const std::atomic<bool>& stopping);
    // The NATS operations completed in `buf`; false when the session must end.
    bool process(SessionState& st, std::string& buf);
};

void FakeNatsWs::Impl::serve(int fd, const std::atomic<bool>& stopping) {
    {
        std::lock_guard lk(mu);
        if (refusing) return;
    }
    const std::string head = read_request_head(fd);
    const std::string key = header_value(head, "Sec-WebSocket-Key");
    if (key.empty()) return;
    if (!write_fully(fd,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         websocket_accept(key) + "\r\n\r\n"))
        return;
    SessionState st;
    st.fd = fd;
    std::string announced_text;
    {
        std::lock_guard lk(mu);
        st.session = ++sessions;
        announced_text = announced;
        std::int64_t value = 0;
        const auto [end, ec] =
            std::from_chars(announced.data(), announced.data() + announced.size(), value);
        (void)end;
        if (ec == std::errc::result_out_of_range)
            value = announced.starts_with("-") ? 0 : std::numeric_limits<std::int64_t>::max();
        st.limit = enforced.value_or(value);
        open_fds.insert(fd);
    }
    const std::string info =
        R"(INFO {"server_id":"FAKE","version":"2.9.0","proto":1,"headers":true,"max_payload":)" +
        announced_text + "}\r\n" + [this] {
            std::lock_guard lk(mu);
            return after_info;
        }();
    std::string buf;
    bool open = send(fd, info);
    while (open && !stopping) {
        unsigned char h[2];
        if (!read_exactly(fd, h, 2)) break;
        const unsigned opcode = h[0] & 0x0F;
        std::uint64_t len = h[1] & 0x7F;
        if (len == 126) {
            unsigned char e[2];
            if (!read_exactly(fd, e, 2)) break;
            len = (std::uint64_t{e[0]} << 8) | e[1];
        } else if (len == 127) {
            unsigned char e[8];
            if (!read_exactly(fd, e, 8)) break;
            len = 0;
            for (unsigned char b : e) len = (len << 8) | b;
        }
        std::array<unsigned char, 4> mask{};
        if ((h[1] & 0x80) != 0 && !read_exactly(fd, mask.data(), 4)) break;
        if (opcode == 0x8) break;  // close
        if (opcode == 0x1 || opcode == 0x2) ++st.messages;
        // Read in pieces, each looked at before the next: a refused publication ends the
        // session with the rest of its message unread.
        std::uint64_t offset = 0;
        std::string piece;
        while (open && offset < len) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len - offset, 65536)));
            if (!read_exactly(fd, piece.data(), piece.size())) {
                open = false;
                break;
            }
            for (std::size_t i = 0; i < piece.size(); ++i)
                piece[i] = static_cast<char>(piece[i] ^ mask[(offset + i) % 4]);
            offset += piece.size();
            if (opcode == 0x9) continue;  // ping: answered below
            if (opcode == 0x0 || opcode == 0x1 || opcode == 0x2) {
                buf += piece;
                open = process(st, buf);
            }
        }
        if (open && opcode == 0x9) open = send(fd, {}, 0xA);
    }
    std::lock_guard lk(mu);
    open_fds.erase(fd);
    subs.erase(fd);
    held.erase(fd);
}

bool FakeNatsWs::Impl::process(SessionState& st, std::string& buf) {
    auto& pub = st.pub;
    for (;;) {
        if (pub) {
            if (buf.size() < pub->second + 2) return true;
            std::lock_guard lk(mu);
            publications.push_back(Publication{pub->first, buf.substr(0, pub->second), st.session});
            buf.erase(0, pub->second + 2);
            pub.reset();
            continue;
        }
        const auto end = buf.find("\r\n");
        if (end == std::string::npos) return true;
        const std::string line = buf.substr(0, end);
        buf.erase(0, end + 2);
        const auto w = words(line);
        if (w.empty()) continue;
        const std::string op = lower(w[0]);
        {
            std::lock_guard lk(mu);
            operations.push_back(Operation{
                st.session, st.messages, upper(w[0]),
                (op == "pub" || op == "sub") && w.size() >= 2 ? std::string(w[1]) : std::string()});
        }
        if (op == "ping") {
            bool hold = false;
            {
                // Decided under the lock that releasing takes: no PING is left unanswered.
                std::lock_guard lk(mu);
                if (holding_pongs && st.ponged) {
                    ++held[st.fd];
                    hold = true;
                }
            }
            if (!hold && !send(st.fd, "PONG\r\n")) return false;
            if (!st.ponged) {
                st.ponged = true;
                std::lock_guard lk(mu);
                if (drop_after_handshake) {
                    subs.erase(st.fd);
                    return false;
                }
            }
        } else if (op == "pub" && (w.size() == 3 || w.size() == 4)) {
            const std::string_view size_text = w.back();
            std::size_t size = 0;
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
            {
                std::lock_guard lk(mu);
                pub_sizes.push_back(size);
                if (drop_at_pub == w[1]) {
                    drop_at_pub.reset();
                    subs.erase(st.fd);
                    return false;
                }
            }
            if (static_cast<std::int64_t>(size) > st.limit) {
                {
                    // Nothing is delivered to a session past this point.
                    std::lock_guard lk(mu);
                    ++refused;
                    subs.erase(st.fd);
                }
                (void)send(st.fd, "-ERR 'Maximum Payload Violation'\r\n");
                return false;
            }
            pub.emplace(std::string(w[1]), size);
        } else if (op == "sub" && (w.size() == 3 || w.size() == 4)) {
            std::lock_guard lk(mu);
            subs[st.fd][std::string(w.back())] = std::string(w[1]);
        } else if (op == "unsub" && w.size() >= 2) {
            std::lock_guard lk(mu);
            subs[st.fd].erase(std::string(w[1]));
        }
        // CONNECT and PONG: nothing to answer.
    }
}

FakeNatsWs::FakeNatsWs() : impl_(std::make_shared<Impl>()) {
    Impl* impl = impl_.get();
    impl_->peer = std::make_unique<RawPeer>(
        [impl](int fd, const std::atomic<bool>& stopping) { impl->serve(fd, stopping); });
}

FakeNatsWs::~FakeNatsWs() {
    impl_->peer.reset();
}

std::string FakeNatsWs::url() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->peer->port()) + "/";
}

void FakeNatsWs::set_announced_max_payload(std::int64_t announced) {
    set_announced_max_payload_text(std::to_string(announced));
}

void FakeNatsWs::set_announced_max_payload_text(std::string json_number) {
    std::lock_guard lk(impl_->mu);
    impl_->announced = std::move(json_number);
}

void FakeNatsWs::set_enforced_max_payload(std::optional<std::int64_t> limit) {
    std::lock_guard lk(impl_->mu);
    impl_->enforced = limit;
}

void FakeNatsWs::set_after_info(std::string ops) {
    std::lock_guard lk(impl_->mu);
    impl_->after_info = std::move(ops);
}

void FakeNatsWs::set_refusing(bool refusing) {
    std::lock_guard lk(impl_->mu);
    impl_->refusing = refusing;
}

void FakeNatsWs::set_drop_after_handshake(bool drop) {
    std::lock_guard lk(impl_->mu);
    impl_->drop_after_handshake = drop;
}

void FakeNatsWs::set_drop_at_pub(std::string subject) {
    std::lock_guard lk(impl_->mu);
    impl_->drop_at_pub = std::move(subject);
}

void FakeNatsWs::set_holding_pongs(bool holding) {
    // Under the state's lock, as `deliver`: a listed connection stays open while written to.
    std::lock_guard lk(impl_->mu);
    impl_->holding_pongs = holding;
    if (holding) return;
    for (const auto& [fd, count] : impl_->held)
        for (int i = 0; i < count; ++i)
            if (!impl_->send(fd, "PONG\r\n")) break;
    impl_->held.clear();
}

int FakeNatsWs::held_pings() const {
    std::lock_guard lk(impl_->mu);
    int total = 0;
    for (const auto& [fd, count] : impl_->held) total += count;
    return total;
}

int FakeNatsWs::deliver(const std::string& subject, const std::string& payload,
                        const std::string& reply) {
    // Under the state's lock: a listed connection is not closed (nor its descriptor reused)
    // while its message is written.
    std::lock_guard lk(impl_->mu);
    int sent = 0;
    for (const auto& [fd, by_sid] : impl_->subs) {
        for (const auto& [sid, pattern] : by_sid) {
            if (!subject_matches(pattern, subject)) continue;
            const std::string msg = "MSG " + subject + " " + sid + " " +
                                    (reply.empty() ? "" : reply + " ") +
                                    std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
            if (impl_->send(fd, msg)) ++sent;
        }
    }
    return sent;
}

void FakeNatsWs::drop_sessions() {
    std::lock_guard lk(impl_->mu);
    for (const int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

int FakeNatsWs::sessions() const {
    std::lock_guard lk(impl_->mu);
    return impl_->sessions;
}

std::vector<FakeNatsWs::Publication> FakeNatsWs::publications() const {
    std::lock_guard lk(impl_->mu);
    return impl_->publications;
}

std::vector<std::size_t> FakeNatsWs::pub_sizes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->pub_sizes;
}

int FakeNatsWs::refused() const {
    std::lock_guard lk(impl_->mu);
    return impl_->refused;
}

std::vector<FakeNatsWs::Operation> FakeNatsWs::operations() const {
    std::lock_guard lk(impl_->mu);
    return impl_->operations;
}

// --- NatsWsFront ----------------------------------------------------------------------

struct NatsWsFront::Impl {
    mutable std::mutex mu;
    std::string announced;
    Oversized mode = Oversized::Relay;
    std::uint16_t upstream = 0;
    int sessions = 0;
    std::vector<OversizedPub> oversized;
    std::unique_ptr<RawPeer> peer;  // last: its connections end before the state above

    void serve(int fd, const std::atomic<bool>& stopping);
};

namespace {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One frame from the server (unmasked): its first byte and its payload.
bool read_server_frame(int fd, unsigned char& first, std::string& payload) {
    unsigned char h[2];
    if (!read_exactly(fd, h, 2)) return false;
    first = h[0];
    std::uint64_t len = h[1] & 0x7F;
    if (len == 126) {
        unsigned char e[2];
        if (!read_exactly(fd, e, 2)) return false;
        len = (std::uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
        unsigned char e[8];
        if (!read_exactly(fd, e, 8)) return false;
        len = 0;
        for (unsigned char b : e) len = (len << 8) | b;
    }
    if ((h[1] & 0x80) != 0 || len > (1u << 20)) return false;
    payload.resize(static_cast<std::size_t>(len));
    return read_exactly(fd, payload.data(), payload.size());
}

// The "max_payload" number of an INFO; none when it has none.
std::optional<std::int64_t> max_payload_of(const std::string& info) {
    constexpr std::string_view key = "\"max_payload\":";
    const auto at = info.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::int64_t value = 0;
    const char* start = info.data() + at + key.size();
    const auto [end, ec] = std::from_chars(start, info.data() + info.size(), value);
    if (ec != std::errc() || end == start) return std::nullopt;
    return value;
}

// Follows what a client sends in a session: its websocket frames (masked) and, in the data
// they carry, the NATS operations, keeping no more than the line being read. It tells of the
// PUBs (and HPUBs) over a payload limit and of where their payloads, and the frames those
// end in, end.
class ClientStream {
  public:
    explicit ClientStream(std::int64_t limit) : limit_(limit) {}

    // Reads the next bytes from the client.
    void feed(std::string_view data) {
        std::size_t i = 0;
        while (i < data.size()) {
            if (!in_frame_) {
                head_.push_back(static_cast<unsigned char>(data[i++]));
                if (head_complete()) start_frame();
                continue;
            }
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, data.size() - i));
            if (data_frame_) take_data(data.substr(i, n));
            i += n;
            frame_left_ -= n;
            if (frame_left_ == 0) end_frame();
        }
    }
    // The payload sizes of the PUBs over the limit read since the last call.
    std::vector<std::size_t> take_oversized() { return std::exchange(oversized_, {}); }
    // Whether the payload of the last PUB over the limit, or the frame it ends in, is still
    // being read.
    bool in_oversized() const { return in_payload_ || in_end_frame_; }
    // The bytes of the current frame not read yet.
    std::uint64_t frame_left() const { return in_frame_ ? frame_left_ : 0; }

  private:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    bool head_complete() const {
        if (head_.size() < 2) return false;
        const unsigned code = head_[1] & 0x7F;
        const std::size_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
        const std::size_t mask = (head_[1] & 0x80) != 0 ? 4 : 0;
        return head_.size() == 2 + ext + mask;
    }
    void start_frame() {
        const unsigned opcode = head_[0] & 0x0F;
        std::uint64_t len = head_[1] & 0x7F;
        std::size_t at = 2;
        if (len >= 126) {
            const std::size_t ext = len == 126 ? 2 : 8;
            len = 0;
            for (std::size_t k = 0; k < ext; ++k) len = (len << 8) | head_[at + k];
            at += ext;
        }
        mask_ = {};
        if ((head_[1] & 0x80) != 0)
            for (std::size_t k = 0; k < 4; ++k) mask_[k] = head_[at + k];
        head_.clear();
        data_frame_ = opcode == 0x0 || opcode == 0x1 || opcode == 0x2;
        frame_left_ = len;
        frame_offset_ = 0;
        in_frame_ = true;
        if (len == 0) end_frame();
    }
    void end_frame() {
        in_frame_ = false;
        if (in_end_frame_ && !in_payload_) in_end_frame_ = false;
    }
    // Data of the current frame, still masked.
    void take_data(std::string_view data) {
        std::size_t i = 0;
        while (i < data.size()) {
            if (skip_ > 0) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(skip_, data.size() - i));
                i += n;
                frame_offset_ += n;
                skip_ -= n;
                if (skip_ == 0) in_payload_ = false;
                continue;
            }
            const char c = static_cast<char>(static_cast<unsigned char>(data[i++]) ^
                                             mask_[frame_offset_++ % 4]);
            if (c != '\n') {
                if (line_.size() < kMaxLine) line_.push_back(c);
                continue;
            }
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            take_line(line_);
            line_.clear();
        }
    }
    void take_line(std::string_view line) {
        const auto w = words(line);
        if (w.size() < 3) return;
        const std::string op = upper(w[0]);
        if (op != "PUB" && op != "HPUB") return;
        std::uint64_t size = 0;
        const std::string_view text = w.back();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (ec != std::errc() || end != text.data() + text.size()) return;
        skip_ = size + 2;  // the payload and its CRLF
        if (size > static_cast<std::uint64_t>(std::max<std::int64_t>(limit_, 0))) {
            oversized_.push_back(static_cast<std::size_t>(size));
            in_payload_ = true;
            in_end_frame_ = true;
        }
    }

    const std::int64_t limit_;
    std::vector<unsigned char> head_;
    bool in_frame_ = false;
    bool data_frame_ = false;
    std::uint64_t frame_left_ = 0;
    std::uint64_t frame_offset_ = 0;
    std::array<unsigned char, 4> mask_{};
    std::string line_;
    std::uint64_t skip_ = 0;  // payload bytes (and the CRLF after them) still to pass over
    std::vector<std::size_t> oversized_;
    bool in_payload_ = false;    // the payload of a PUB over the limit is being read
    bool in_end_frame_ = false;  // ... or the frame it ends in
};

// The INFO with its "max_payload" number replaced by `announced`.
std::string rewrite_max_payload(const std::string& info, const std::string& announced) {
    constexpr std::string_view key = "\"max_payload\":";
    const auto at = info.find(key);
    if (at == std::string::npos) return info;
    auto start = at + key.size();
    auto end = start;
    while (end < info.size() &&
           (std::isdigit(static_cast<unsigned char>(info[end])) != 0 || info[end] == '-'))
        ++end;
    return info.substr(0, start) + announced + info.substr(end);
}

}  // namespace

void NatsWsFront::Impl::serve(int fd, const std::atomic<bool>& stopping) {
    std::uint16_t port = 0;
    std::string figure;
    Oversized how = Oversized::Relay;
    {
        std::lock_guard lk(mu);
        port = upstream;
        figure = announced;
        how = mode;
    }
    if (port == 0) return;
    if (how == Oversized::HoldClient) {
        // Set before anything is read: the buffer stays this small (no autotuning).
        const int size = kHeldReceiveBuffer;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int up = connect_loopback(port);
    if (up < 0) return;
    // The upgrade both ways, then the server's first frame (its INFO) rewritten.
    bool open = write_fully(up, read_request_head(fd)) && write_fully(fd, read_request_head(up));
    unsigned char first = 0;
    std::string frame;
    int session = 0;
    std::int64_t server_limit = std::numeric_limits<std::int64_t>::max();
    if (open && read_server_frame(up, first, frame)) {
        if (frame.rfind("INFO ", 0) == 0) {
            server_limit = max_payload_of(frame).value_or(server_limit);
            frame = rewrite_max_payload(frame, figure);
            std::lock_guard lk(mu);
            session = ++sessions;
        }
        open = send_frame(fd, frame, static_cast<unsigned char>(first & 0x0F));
    } else {
        open = false;
    }
    // Then everything as it comes, both ways, but for a publication over the server's limit.
    ClientStream client(server_limit);
    bool holding_client = false;  // HoldClient: nothing more is read from the client
    std::string taken;            // TakeWhole: read from the client, not passed on yet
    std::array<char, 64 * 1024> chunk{};
    while (open && !stopping) {
        // A negative descriptor is left out of the poll.
        pollfd fds[2] = {{holding_client ? -1 : fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
            if (n <= 0) {
                open = false;
                break;
            }
            const std::string_view data(chunk.data(), static_cast<std::size_t>(n));
            if (i == 1) {
                open = write_fully(fd, data);
                continue;
            }
            client.feed(data);
            const auto sizes = client.take_oversized();
            if (!sizes.empty()) {
                std::lock_guard lk(mu);
                for (const std::size_t size : sizes)
                    oversized.push_back(
                        OversizedPub{session, size, server_limit,
                                     how == Oversized::HoldClient ? client.frame_left() : 0});
            }
            if (how == Oversized::HoldClient && !sizes.empty()) {
                // Its PUB line goes on; the rest stays with the client until the server has
                // answered it and closed.
                open = write_fully(up, data);
                holding_client = true;
            } else if (how == Oversized::TakeWhole && (!taken.empty() || client.in_oversized())) {
                taken.append(data);
                if (!client.in_oversized()) {
                    open = write_fully(up, taken);
                    taken.clear();
                }
            } else {
                open = write_fully(up, data);
            }
        }
    }
    ::close(up);
}

NatsWsFront::NatsWsFront(std::string announced_max_payload, Oversized oversized)
    : impl_(std::make_shared<Impl>()) {
    impl_->announced = std::move(announced_max_payload);
    impl_->mode = oversized;
    Impl* impl = impl_.get();
    impl_->peer = std::make_unique<RawPeer>(
        [impl](int fd, const std::atomic<bool>& stopping) { impl->serve(fd, stopping); });
}

NatsWsFront::~NatsWsFront() {
    impl_->peer.reset();
}

void NatsWsFront::set_upstream(std::uint16_t port) {
    std::lock_guard lk(impl_->mu);
    impl_->upstream = port;
}

std::string NatsWsFront::url() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->peer->port()) + "/";
}

int NatsWsFront::sessions() const {
    std::lock_guard lk(impl_->mu);
    return impl_->sessions;
}

std::vector<NatsWsFront::OversizedPub> NatsWsFront::oversized() const {
    std::lock_guard lk(impl_->mu);
    return impl_->oversized;
}

}  // namespace rmm_testing
