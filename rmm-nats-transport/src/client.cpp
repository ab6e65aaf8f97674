// The NATS connection: handshake, reader, writer, keep-alive and reconnection. All
// connection state lives on one strand; publishers and subscribers reach it through the
// outgoing queue (a bounded channel) and the subscription table (a mutex held for the
// lookup only).
#include "rmm_nats_transport/client.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports a false mismatch on coroutine frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <rmm_agent_api/subjects.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "rmm_base/log.hpp"
#include "rmm_base/log_budget.hpp"
#include "rmm_base/rt.hpp"
#include "rmm_base/text.hpp"
#include "rmm_base/time_source.hpp"
#include "rmm_nats_transport/protocol.hpp"
#include "ws_transport.hpp"

namespace rmm_nats_transport {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
using protocol::ServerOp;

namespace {

constexpr std::string_view kTarget = "rmm_nats_transport::client";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxBatchItems = 512;
constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

using AuthResult = tl::expected<AuthAnswer, std::string>;

// Runs `fn` on the runtime's blocking pool and completes on the caller's executor. The
// job (and what it captured) is released on the pool before the caller resumes.
// (Written as a plain initiation: GCC 12 mishandles temporaries handed to a coroutine.)
asio::awaitable<AuthResult> on_blocking_pool(std::function<AuthResult()> fn) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(AuthResult)>(
        [](auto handler, std::function<AuthResult()> job) {
            auto ex = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
            asio::post(rt::blocking_executor(),
                       [job = std::move(job), h = std::move(handler), ex]() mutable {
                           AuthResult result = job();
                           job = nullptr;
                           asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable {
                               std::move(h)(std::move(r));
                           });
                       });
        },
        asio::use_awaitable, std::move(fn));
}

NatsTransportError payload_too_large(std::size_t size, std::int64_t limit) {
    return NatsTransportError::publish("maximum payload exceeded (" + std::to_string(size) + " > " +
                                       std::to_string(limit) + ")");
}

// Sessions a publication may be lost in: its write failed in the first, and in the second,
// sent again with the others of that write, the link ended before the server answered the
// PING behind them.
constexpr unsigned kMaxPublishAttempts = 2;

NatsTransportError undelivered(const std::string& reason) {
    return NatsTransportError::publish(
        "not delivered: the link ended twice before the server confirmed it (" + reason + ")");
}

// A server's refusal of a subject (the link lives on): one record each, within the bound of
// the records a server's frames can have written.
constexpr std::string_view kPermissionViolation = "nats.permission_violation";

bool is_permission_violation(std::string_view text) {
    return rmm_base::text::to_lower_ascii(text).find("permissions violation") != std::string::npos;
}

}  // namespace

std::chrono::milliseconds reconnect_delay(unsigned attempt, std::chrono::milliseconds cap) {
    if (attempt <= 1) return std::chrono::milliseconds(0);
    if (attempt - 1 >= 40) return cap;
    auto d = std::chrono::milliseconds(std::int64_t{1} << (attempt - 1));
    return std::min(d, cap);
}

std::chrono::microseconds jittered_reconnect_delay(unsigned attempt, std::chrono::milliseconds cap,
                                                   double unit) {
    const std::chrono::microseconds base = reconnect_delay(attempt, cap);
    if (base < std::chrono::milliseconds(4)) return base;
    unit = std::clamp(unit, 0.0, 1.0);
    const double factor = 0.8 + 0.4 * unit;
    return std::chrono::microseconds(
        static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
}

namespace detail {

struct SubState {
    SubState(std::uint64_t id, std::string subj, std::size_t capacity)
        : sid(id), subject(std::move(subj)), channel(capacity) {}
    const std::uint64_t sid;
    const std::string subject;
    rt::Channel<Message> channel;
    std::atomic<std::uint64_t> dropped{0};
    // Strand-only.
    bool overflowing = false;
    std::uint64_t sent_in_session = 0;
};

// One publication, shared by its publisher and the writer (and, sent again, the PING whose
// PONG confirms it).
struct Publication {
    std::string bytes;             // the encoded PUB operation
    std::size_t payload_size = 0;  // the size of its payload
    // Strand-only: sessions that lost it (its write failed; sent again, not confirmed).
    unsigned attempts = 0;
    // Set on the strand before `done` when it fails; read by the publisher after `done`.
    std::optional<NatsTransportError> error;
    rt::Notify done;  // written (sent again: confirmed by the server), or failed
};

struct Outgoing {
    enum class Kind : std::uint8_t { Wake, Pub, Sub };
    Kind kind = Kind::Wake;
    std::shared_ptr<Publication> pub;  // Pub
    std::shared_ptr<SubState> sub;     // Sub
    std::optional<rt::Notify> done;    // Sub: acknowledged by the server
};

// What the PONG answering one PING confirms: a SUB, or the publications written before it.
struct PingMark {
    std::optional<rt::Notify> sub;
    std::vector<std::shared_ptr<Publication>> pubs;
    bool retry = false;  // publications sent again
};

struct Session {
    explicit Session(const asio::any_io_executor& ex) : ping_timer(ex), deadline(ex) {}
    std::uint64_t id = 0;
    std::unique_ptr<WsTransport> transport;
    protocol::Parser parser;
    bool alive = true;
    bool timed_out = false;
    unsigned pings_out = 0;
    // One entry per PING written, in order.
    std::deque<PingMark> pong_waiters;
    // Publications sent again are written together, followed by one PING, and nothing else
    // from the queue goes out until the server has answered it.
    bool retrying = false;
    rt::Notify wake;  // the writer's wake-up while it waits for that confirmation
    std::chrono::steady_clock::time_point established;
    asio::steady_timer ping_timer;
    asio::steady_timer deadline;
    std::string reason;
};

class Core : public std::enable_shared_from_this<Core> {
  public:
    Core(const asio::any_io_executor& ex, NatsClientConfig config, ClientSettings settings,
         std::optional<pinning::TlsClientConfig> tls, WsEndpoint endpoint)
        : strand_(asio::make_strand(ex)),
          config_(std::move(config)),
          settings_(std::move(settings)),
          tls_(std::move(tls)),
          endpoint_(std::move(endpoint)),
          queue_(settings_.outgoing_queue),
          reconnect_timer_(strand_),
          jitter_rng_(std::random_device{}()) {}

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
    rt::Channel<Outgoing>& queue() { return queue_; }
    const ClientSettings& settings() const { return settings_; }
    std::int64_t max_payload() const { return max_payload_.load(std::memory_order_relaxed); }

    asio::awaitable<tl::expected<std::shared_ptr<Session>, std::string>> establish();
    void start(std::shared_ptr<Session> first) {
        asio::co_spawn(strand_, run(shared_from_this(), std::move(first)), asio::detached);
    }
    void shutdown() {
        asio::post(strand_, [self = shared_from_this()] {
            self->stopping_ = true;
            if (self->current_) self->end_session(*self->current_, "client closed");
            if (self->connecting_) self->connecting_->transport->abort();
            self->reconnect_timer_.cancel();
            self->queue_.close();
        });
    }

    std::shared_ptr<SubState> add_sub(const std::string& subject) {
        auto st = std::make_shared<SubState>(next_sid_.fetch_add(1) + 1, subject,
                                             settings_.subscription_buffer);
        std::lock_guard lock(subs_mutex_);
        subs_[st->sid] = st;
        return st;
    }
    void remove_sub(const std::shared_ptr<SubState>& st) {
        {
            std::lock_guard lock(subs_mutex_);
            subs_.erase(st->sid);
        }
        st->channel.close();
        asio::post(strand_, [self = shared_from_this(), sid = st->sid] {
            if (!self->current_ || !self->current_->alive) return;
            protocol::append_unsub(self->urgent_, sid);
            self->wake_writer();
        });
    }

  private:
    static asio::awaitable<void> run(std::shared_ptr<Core> self, std::shared_ptr<Session> first);
    asio::awaitable<void> run_session(std::shared_ptr<Session> s);
    asio::awaitable<void> reader(std::shared_ptr<Session> s);
    asio::awaitable<void> writer(std::shared_ptr<Session> s);
    asio::awaitable<void> pinger(std::shared_ptr<Session> s);
    asio::awaitable<tl::expected<std::string, std::string>> handshake(Session& s);
    void handle_op(Session& s, ServerOp& op);
    void deliver(ServerOp& op);
    void end_session(Session& s, std::string reason) {
        if (!s.alive) return;
        s.alive = false;
        s.reason = std::move(reason);
        s.transport->abort();
        s.ping_timer.cancel();
        s.wake.notify_one();
        wake_writer();
    }
    void wake_writer() {
        (void)queue_.try_send(Outgoing{});
        if (current_) current_->wake.notify_one();
    }
    // After a session: a publication sent again whose confirmation it did not see fails.
    void settle(Session& s);
    // Fails what is still waiting once the connection task ends.
    void fail_everything(const std::string& why);
    // Takes the payload limit a server announced, held to the usable range (told once for
    // each announced value outside it, and within the bound of peer_records_: a
    // server that keeps changing its value gets a few records a minute, then one telling
    // how many were left out). Its permission refusals are held to the same bound.
    void take_max_payload(std::int64_t announced) {
        static constexpr std::string_view kOutOfRange = "nats.max_payload.out_of_range";
        const std::int64_t usable = protocol::usable_max_payload(announced);
        if (usable == announced) {
            logged_announcement_.reset();
        } else if (logged_announcement_ != announced) {
            logged_announcement_ = announced;
            if (peer_records_.admit(rmm_base::log::Level::Warn, kOutOfRange))
                rmm_base::log::warn(
                    kTarget, "server's payload limit out of range; using the nearest bound",
                    {{"event", kOutOfRange}, {"announced", announced}, {"used", usable}});
        }
        max_payload_.store(usable, std::memory_order_relaxed);
    }
    std::vector<std::shared_ptr<SubState>> subs_snapshot() {
        std::lock_guard lock(subs_mutex_);
        std::vector<std::shared_ptr<SubState>> out;
        out.reserve(subs_.size());
        for (auto& [sid, st] : subs_) out.push_back(st);
        return out;
    }

    asio::strand<asio::any_io_executor> strand_;
    const NatsClientConfig config_;
    const ClientSettings settings_;
    const std::optional<pinning::TlsClientConfig> tls_;
    const WsEndpoint endpoint_;
    rt::Channel<Outgoing> queue_;
    std::atomic<std::int64_t> max_payload_{1024 * 1024};
    std::atomic<std::uint64_t> next_sid_{0};
    std::mutex subs_mutex_;
    std::map<std::uint64_t, std::shared_ptr<SubState>> subs_;

    // Strand-only state.
    asio::steady_timer reconnect_timer_;
    std::mt19937_64 jitter_rng_;
    bool stopping_ = false;
    std::uint64_t session_counter_ = 0;
    std::shared_ptr<Session> current_;
    std::shared_ptr<Session> connecting_;
    std::string urgent_;  // PONG, keep-alive PING and UNSUB, written ahead of the queue
    unsigned urgent_pings_ = 0;
    // Publications whose write failed: sent again first in the next session, together and in
    // their order (within a batch's bounds), followed by one PING.
    std::deque<std::shared_ptr<Publication>> retry_;
    // Taken from the queue but not written before the session ended: sent next, in order.
    std::deque<Outgoing> pending_;
    std::vector<rt::Notify> confirm_after_handshake_;
    std::optional<std::int64_t> logged_announcement_;  // the out-of-range limit last told
    rmm_base::log::RecordBudget peer_records_{std::string(kTarget)};
};

asio::awaitable<tl::expected<std::shared_ptr<Session>, std::string>> Core::establish() {
    auto s = std::make_shared<Session>(strand_);
    s->id = ++session_counter_;
    s->transport = tls_ ? make_tls_transport(strand_, *tls_) : make_plain_transport(strand_);
    connecting_ = s;
    s->deadline.expires_after(settings_.connect_timeout);
    s->deadline.async_wait([weak = std::weak_ptr<Session>(s)](boost::system::error_code ec) {
        if (ec) return;
        if (auto held = weak.lock()) {
            held->timed_out = true;
            held->transport->abort();
        }
    });
    auto result = co_await handshake(*s);
    s->deadline.cancel();
    connecting_.reset();
    if (stopping_) co_return tl::make_unexpected(std::string("client closed"));
    if (s->timed_out) co_return tl::make_unexpected(std::string("connection timed out"));
    if (!result) {
        s->transport->abort();
        co_return tl::make_unexpected(result.error());
    }
    s->established = rmm_base::system_time().monotonic();
    co_return s;
}

asio::awaitable<tl::expected<std::string, std::string>> Core::handshake(Session& s) {
    using Result = tl::expected<std::string, std::string>;
    if (std::string err = co_await s.transport->connect(endpoint_); !err.empty())
        co_return Result(tl::unexpect, std::move(err));
    std::string scratch;
    std::vector<ServerOp> ops;
    auto read_ops = [&]() -> asio::awaitable<std::string> {
        scratch.clear();
        auto ec = co_await s.transport->read_some(scratch, kReadChunk);
        if (ec) co_return "read: " + ec.message();
        if (auto r = s.parser.feed(scratch, ops); !r) co_return "protocol: " + r.error();
        co_return std::string();
    };
    // INFO comes first.
    while (ops.empty())
        if (std::string err = co_await read_ops(); !err.empty())
            co_return Result(tl::unexpect, err);
    if (ops.front().type != ServerOp::Type::Info)
        co_return Result(tl::unexpect, std::string("protocol: expected INFO from the server"));
    auto info = protocol::parse_info(ops.front().text);
    if (!info) co_return Result(tl::unexpect, "protocol: " + info.error());
    take_max_payload(info->max_payload);
    ops.erase(ops.begin());

    protocol::ConnectOptions options;
    options.name = "agent-" + config_.agent_id;
    if (config_.creds_path) {
        // Read afresh at every handshake, on the blocking pool.
        std::function<AuthResult()> job = [path = *config_.creds_path,
                                           nonce = info->nonce.value_or(std::string())] {
            return answer_nonce_from_creds(path, nonce);
        };
        auto answer = co_await on_blocking_pool(std::move(job));
        if (!answer) co_return Result(tl::unexpect, answer.error());
        options.jwt = std::move(answer->jwt);
        options.sig = std::move(answer->sig);
    }
    std::string hello = protocol::encode_connect(options);
    for (auto& sub : subs_snapshot()) {
        protocol::append_sub(hello, sub->subject, sub->sid);
        sub->sent_in_session = s.id;
    }
    hello += protocol::kPing;
    std::vector<asio::const_buffer> bufs{asio::buffer(hello)};
    if (auto ec = co_await s.transport->write(bufs); ec)
        co_return Result(tl::unexpect, "write: " + ec.message());

    // Wait for the PONG that answers our PING; handle what comes before and with it.
    bool ponged = false;
    while (!ponged) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
            ServerOp& op = ops[i];
            if (ponged) {
                handle_op(s, op);
                continue;
            }
            switch (op.type) {
                case ServerOp::Type::Pong:
                    ponged = true;
                    break;
                case ServerOp::Type::Err:
                    if (is_permission_violation(op.text)) {
                        if (peer_records_.admit(rmm_base::log::Level::Warn, kPermissionViolation))
                            rmm_base::log::warn(
                                kTarget, "", {{"event", kPermissionViolation}, {"error", op.text}});
                        break;
                    }
                    co_return Result(tl::unexpect, "server error: " + op.text);
                case ServerOp::Type::Ping: {
                    std::vector<asio::const_buffer> pong{
                        asio::buffer(protocol::kPong.data(), protocol::kPong.size())};
                    if (auto ec = co_await s.transport->write(pong); ec)
                        co_return Result(tl::unexpect, "write: " + ec.message());
                    break;
                }
                default:
                    handle_op(s, op);
                    break;
            }
        }
        ops.clear();
        if (!ponged)
            if (std::string err = co_await read_ops(); !err.empty())
                co_return Result(tl::unexpect, err);
    }
    co_return info->server_id;
}

void Core::handle_op(Session& s, ServerOp& op) {
    switch (op.type) {
        case ServerOp::Type::Msg:
            deliver(op);
            break;
        case ServerOp::Type::Ping:
            urgent_ += protocol::kPong;
            wake_writer();
            break;
        case ServerOp::Type::Pong:
            s.pings_out = 0;
            if (!s.pong_waiters.empty()) {
                PingMark mark = std::move(s.pong_waiters.front());
                s.pong_waiters.pop_front();
                if (mark.sub) mark.sub->notify_one();
                // The server has read, and kept the link after, every publication before it.
                for (auto& p : mark.pubs) p->done.notify_one();
                if (mark.retry) {
                    s.retrying = false;
                    s.wake.notify_one();
                }
            }
            break;
        case ServerOp::Type::Err:
            if (is_permission_violation(op.text)) {
                if (peer_records_.admit(rmm_base::log::Level::Warn, kPermissionViolation))
                    rmm_base::log::warn(kTarget, "",
                                        {{"event", kPermissionViolation}, {"error", op.text}});
            } else {
                end_session(s, "server error: " + op.text);
            }
            break;
        case ServerOp::Type::Info:
            if (auto info = protocol::parse_info(op.text)) take_max_payload(info->max_payload);
            break;
        case ServerOp::Type::Ok:
            break;
    }
}

void Core::deliver(ServerOp& op) {
    std::shared_ptr<SubState> sub;
    {
        std::lock_guard lock(subs_mutex_);
        auto it = subs_.find(op.sid);
        if (it == subs_.end()) return;
        sub = it->second;
    }
    Message m{std::move(op.subject), std::move(op.reply), std::move(op.payload)};
    if (sub->channel.try_send(std::move(m))) {
        sub->overflowing = false;
        return;
    }
    if (sub->channel.is_closed()) return;
    auto dropped = sub->dropped.fetch_add(1) + 1;
    if (!sub->overflowing) {
        sub->overflowing = true;
        rmm_base::log::warn(kTarget, "subscription buffer full; dropping messages",
                            {{"event", "nats.subscription.overflow"},
                             {"subject", sub->subject},
                             {"capacity", sub->channel.capacity()},
                             {"dropped_total", dropped}});
    }
}

asio::awaitable<void> Core::run(std::shared_ptr<Core> self, std::shared_ptr<Session> first) {
    std::shared_ptr<Session> s = std::move(first);
    // The place in the delay series: it starts again only after a session that lasted.
    unsigned step = 0;
    try {
        while (!self->stopping_) {
            if (s) {
                co_await self->run_session(s);
                self->settle(*s);
                if (self->stopping_) break;
                rmm_base::log::warn(kTarget, "NATS link lost; reconnecting",
                                    {{"event", "nats.disconnected"}, {"reason", s->reason}});
                // A session the server ended soon after its handshake counts as a failed
                // attempt: the delay goes on growing.
                if (rmm_base::system_time().monotonic() - s->established >=
                    self->settings_.stable_session)
                    step = 0;
                s.reset();
            }
            unsigned attempt = 0;
            while (!self->stopping_) {
                ++attempt;
                ++step;
                std::uniform_real_distribution<double> unit(0.0, 1.0);
                auto delay = jittered_reconnect_delay(step, self->settings_.max_reconnect_delay,
                                                      unit(self->jitter_rng_));
                if (delay.count() > 0) {
                    self->reconnect_timer_.expires_after(delay);
                    (void)co_await self->reconnect_timer_.async_wait(kTuple);
                    if (self->stopping_) break;
                }
                auto r = co_await self->establish();
                if (r) {
                    s = std::move(*r);
                    rmm_base::log::info(kTarget, "NATS link re-established",
                                        {{"event", "nats.reconnected"}, {"attempts", attempt}});
                    for (auto& n : self->confirm_after_handshake_) n.notify_one();
                    self->confirm_after_handshake_.clear();
                    break;
                }
                rmm_base::log::debug(kTarget, "",
                                     {{"event", "nats.reconnect_failed"},
                                      {"attempt", attempt},
                                      {"error", r.error()}});
            }
        }
    } catch (const std::exception& e) {
        rmm_base::log::error(kTarget, "NATS connection task failed",
                             {{"event", "nats.connection_task_failed"}, {"error", e.what()}});
    }
    self->queue_.close();
    if (s) self->settle(*s);
    self->fail_everything("connection closed");
    for (auto& sub : self->subs_snapshot()) sub->channel.close();
    self->current_.reset();
}

void Core::settle(Session& s) {
    // PINGs that would have confirmed a SUB: the SUB is replayed at the next handshake.
    std::deque<std::shared_ptr<Publication>> again;
    for (auto& mark : s.pong_waiters) {
        if (mark.sub) confirm_after_handshake_.push_back(std::move(*mark.sub));
        // Sent again and not confirmed: the server may have refused one of them and dropped
        // the link, never got them, or taken them just before the link ended.
        for (auto& p : mark.pubs) {
            if (++p->attempts >= kMaxPublishAttempts) {
                p->error = undelivered(s.reason);
                p->done.notify_one();
            } else {
                again.push_back(std::move(p));
            }
        }
    }
    s.pong_waiters.clear();
    s.retrying = false;
    // Those still waiting to be sent again were behind the ones just written.
    for (auto& p : retry_) again.push_back(std::move(p));
    retry_ = std::move(again);
}

void Core::fail_everything(const std::string& why) {
    auto fail = [&](Outgoing& o) {
        if (o.kind == Outgoing::Kind::Pub) {
            o.pub->error = NatsTransportError::publish(why);
            o.pub->done.notify_one();
        } else if (o.kind == Outgoing::Kind::Sub && o.done) {
            o.done->notify_one();
        }
    };
    for (auto& p : retry_) {
        p->error = NatsTransportError::publish(why);
        p->done.notify_one();
    }
    retry_.clear();
    for (auto& o : pending_) fail(o);
    pending_.clear();
    while (auto o = queue_.try_recv()) fail(*o);
    for (auto& n : confirm_after_handshake_) n.notify_one();
    confirm_after_handshake_.clear();
}

asio::awaitable<void> Core::run_session(std::shared_ptr<Session> s) {
    current_ = s;
    urgent_.clear();
    urgent_pings_ = 0;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_all;
    auto self = shared_from_this();
    (void)co_await make_parallel_group(asio::co_spawn(strand_, reader(s), asio::deferred),
                                       asio::co_spawn(strand_, writer(s), asio::deferred),
                                       asio::co_spawn(strand_, pinger(s), asio::deferred))
        .async_wait(wait_for_all(), asio::use_awaitable);
    current_.reset();
}

asio::awaitable<void> Core::reader(std::shared_ptr<Session> s) {
    std::string scratch;
    std::vector<ServerOp> ops;
    try {
        while (s->alive) {
            scratch.clear();
            auto ec = co_await s->transport->read_some(scratch, kReadChunk);
            if (ec) {
                end_session(*s, "read: " + ec.message());
                break;
            }
            ops.clear();
            if (auto r = s->parser.feed(scratch, ops); !r) {
                end_session(*s, "protocol: " + r.error());
                break;
            }
            for (auto& op : ops) {
                if (!s->alive) break;
                handle_op(*s, op);
            }
        }
    } catch (const std::exception& e) {
        end_session(*s, std::string("reader: ") + e.what());
    }
}

asio::awaitable<void> Core::writer(std::shared_ptr<Session> s) {
    std::vector<Outgoing> batch;
    std::deque<std::string> lines;
    std::vector<asio::const_buffer> bufs;
    std::vector<std::shared_ptr<Publication>> written;
    std::vector<std::shared_ptr<Publication>> again;
    // Takes queued work into the batch: first what the last session left unwritten, then
    // the queue, up to the batch's bounds.
    auto take_more = [&](std::size_t& bytes) {
        while (batch.size() < kMaxBatchItems && bytes < kMaxBatchBytes) {
            std::optional<Outgoing> item;
            if (!pending_.empty()) {
                item = std::move(pending_.front());
                pending_.pop_front();
            } else {
                item = queue_.try_recv();
            }
            if (!item) break;
            if (item->kind == Outgoing::Kind::Wake) continue;
            if (item->pub) bytes += item->pub->bytes.size();
            batch.push_back(std::move(*item));
        }
    };
    try {
        while (s->alive) {
            batch.clear();
            again.clear();
            if (s->retrying) {
                // Publications sent again await their confirmation; only urgent bytes go out.
                if (urgent_.empty()) {
                    co_await s->wake.notified();
                    continue;
                }
            } else if (!retry_.empty()) {
                // Sent again together, within a batch's bounds, and nothing from the queue
                // with them: should the server drop the link again, it dropped it for these.
                std::size_t bytes = 0;
                while (!retry_.empty() && again.size() < kMaxBatchItems && bytes < kMaxBatchBytes) {
                    bytes += retry_.front()->bytes.size();
                    again.push_back(std::move(retry_.front()));
                    retry_.pop_front();
                }
            } else {
                std::size_t bytes = 0;
                take_more(bytes);
                if (batch.empty() && urgent_.empty()) {
                    auto item = co_await queue_.recv();
                    if (!item) {
                        end_session(*s, "client closed");
                        break;
                    }
                    if (item->kind != Outgoing::Kind::Wake) batch.push_back(std::move(*item));
                    if (!s->alive) {
                        for (auto& o : batch) pending_.push_back(std::move(o));
                        break;
                    }
                    if (batch.empty()) continue;
                    // Pick up whatever else is queued, and urgent bytes, before writing.
                    if (batch.back().pub) bytes += batch.back().pub->bytes.size();
                    take_more(bytes);
                }
            }
            // Compose: urgent bytes first, then the items in order; behind publications sent
            // again, one PING whose PONG confirms them all.
            std::string head = std::move(urgent_);
            urgent_.clear();
            for (; urgent_pings_ > 0; --urgent_pings_) s->pong_waiters.emplace_back();
            lines.clear();
            bufs.clear();
            written.clear();
            if (!head.empty()) bufs.push_back(asio::buffer(head));
            const std::int64_t limit = max_payload();
            PingMark confirm;
            auto add_pub = [&](std::shared_ptr<Publication> p) {
                if (static_cast<std::int64_t>(p->payload_size) > limit) {
                    // Queued under an earlier session's larger limit (or sent again after a
                    // lost link): this server would refuse it and drop the link. It fails to
                    // its publisher instead, unsent.
                    p->error = payload_too_large(p->payload_size, limit);
                    p->done.notify_one();
                    return;
                }
                bufs.push_back(asio::buffer(p->bytes));
                written.push_back(p);
                confirm.pubs.push_back(std::move(p));
            };
            const bool sending_again = !again.empty();
            for (auto& p : again) add_pub(std::move(p));
            for (auto& o : batch) {
                if (o.kind == Outgoing::Kind::Pub) {
                    add_pub(std::move(o.pub));
                } else if (o.kind == Outgoing::Kind::Sub) {
                    std::string& line = lines.emplace_back();
                    if (o.sub->sent_in_session != s->id && !o.sub->channel.is_closed()) {
                        protocol::append_sub(line, o.sub->subject, o.sub->sid);
                        o.sub->sent_in_session = s->id;
                    }
                    line += protocol::kPing;
                    s->pong_waiters.push_back(PingMark{o.done, {}, false});
                    bufs.push_back(asio::buffer(line));
                }
            }
            if (sending_again && !confirm.pubs.empty()) {
                confirm.retry = true;
                s->retrying = true;
                bufs.push_back(asio::buffer(protocol::kPing.data(), protocol::kPing.size()));
                s->pong_waiters.push_back(std::move(confirm));
            }
            if (bufs.empty()) continue;
            // Publications sent again are settled with the session (their PING's mark).
            auto ec = co_await s->transport->write(bufs);
            if (ec) {
                // A first write that failed (a server refusing a publication drops the link
                // while it is still being written): its publications are sent again, together,
                // in the next session.
                if (!sending_again)
                    for (auto& p : written) {
                        ++p->attempts;
                        retry_.push_back(std::move(p));
                    }
                end_session(*s, "write: " + ec.message());
                break;
            }
            // Written: handed to the server, as far as this end can tell.
            if (!sending_again)
                for (auto& p : written) p->done.notify_one();
        }
    } catch (const std::exception& e) {
        end_session(*s, std::string("writer: ") + e.what());
    }
}

asio::awaitable<void> Core::pinger(std::shared_ptr<Session> s) {
    while (s->alive) {
        s->ping_timer.expires_after(settings_.ping_interval);
        (void)co_await s->ping_timer.async_wait(kTuple);
        if (!s->alive) break;
        if (s->pings_out >= settings_.max_pings_out) {
            rmm_base::log::warn(kTarget, "NATS link stale: pings unanswered",
                                {{"event", "nats.link.stale"}, {"pings_out", s->pings_out}});
            end_session(*s, "stale connection");
            break;
        }
        ++s->pings_out;
        urgent_ += protocol::kPing;
        ++urgent_pings_;
        wake_writer();
    }
}

}  // namespace detail

// --- Subscription --------------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<detail::Core> core,
                           std::shared_ptr<detail::SubState> state)
    : core_(std::move(core)), state_(std::move(state)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        if (core_ && state_) core_->remove_sub(state_);
        core_ = std::move(other.core_);
        state_ = std::move(other.state_);
    }
    return *this;
}
Subscription::~Subscription() {
    if (core_ && state_) core_->remove_sub(state_);
}

asio::awaitable<std::optional<Message>> Subscription::next() {
    if (!state_) co_return std::nullopt;
    co_return co_await state_->channel.recv();
}
const std::string& Subscription::subject() const noexcept {
    return state_->subject;
}
std::uint64_t Subscription::dropped() const noexcept {
    return state_ ? state_->dropped.load() : 0;
}

// --- NatsClient ----------------------------------------------------------------------

struct NatsClient::Handle {
    explicit Handle(std::shared_ptr<detail::Core> c) : core(std::move(c)) {}
    ~Handle() { core->shutdown(); }
    std::shared_ptr<detail::Core> core;
};

namespace {

tl::expected<detail::WsEndpoint, std::string> endpoint_of(std::string_view url, bool& tls) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return tl::make_unexpected("invalid url: " + parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    std::string scheme = rmm_base::text::to_lower_ascii(u.scheme());
    if (scheme != "ws" && scheme != "wss")
        return tl::make_unexpected("unsupported url scheme '" + scheme + "'");
    tls = scheme == "wss";
    detail::WsEndpoint ep;
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            ep.host = u.host_ipv4_address().to_string();
            ep.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv6:
            ep.host = u.host_ipv6_address().to_string();
            ep.host_is_ip = true;
            break;
        case boost::urls::host_type::name:
            ep.host = rmm_base::text::to_lower_ascii(u.host());
            break;
        default:
            return tl::make_unexpected(std::string("invalid url: missing host"));
    }
    if (ep.host.empty()) return tl::make_unexpected(std::string("invalid url: missing host"));
    ep.port = u.has_port() ? std::string(u.port()) : (tls ? "443" : "80");
    ep.host_header = std::string(u.encoded_host_and_port());
    ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
    return ep;
}

}  // namespace

asio::awaitable<tl::expected<NatsClient, NatsTransportError>> NatsClient::connect(
    NatsClientConfig config, ClientSettings settings) {
    using Result = tl::expected<NatsClient, NatsTransportError>;
    if (auto r = validate_subject_token(config.tenant_id, "tenant_id"); !r)
        co_return Result(tl::unexpect, r.error());
    if (auto r = validate_subject_token(config.agent_id, "agent_id"); !r)
        co_return Result(tl::unexpect, r.error());
    bool tls = false;
    auto endpoint = endpoint_of(config.url, tls);
    if (!endpoint) co_return Result(tl::unexpect, NatsTransportError::connect(endpoint.error()));
    std::optional<pinning::TlsClientConfig> tls_config;
    if (tls) {
        // Decided on the parsed, lower-cased scheme: "WSS://" is pinned like "wss://".
        auto pinned = pinning::build_pinned_client_config(
            settings.pins.value_or(pinning::pinned_spki()),
            settings.pinned_hosts.value_or(pinning::pinned_hosts()), settings.trust_anchors,
            settings.pinning_bypass);
        if (pinned) {
            tls_config = std::move(*pinned);
        } else {
            rmm_base::log::error(
                kTarget,
                "[TLS] failed to build pinned client config; falling back to default TLS "
                "validation",
                {{"event", "tls.pinned_config_failed"}, {"error", pinned.error()}});
            auto fallback = pinning::build_default_client_config(settings.trust_anchors);
            if (!fallback)
                co_return Result(tl::unexpect, NatsTransportError::connect(fallback.error()));
            tls_config = std::move(*fallback);
        }
    }
    // The connection gets its own strand on the caller's io_context (not a strand nested
    // in the caller's own strand).
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (const auto* st = ex.target<asio::strand<asio::io_context::executor_type>>()) {
        ex = st->get_inner_executor();
    } else if (const auto* st2 = ex.target<asio::strand<asio::any_io_executor>>()) {
        ex = st2->get_inner_executor();
    }
    auto core = std::make_shared<detail::Core>(ex, config, settings, std::move(tls_config),
                                               std::move(*endpoint));
    auto first = co_await asio::co_spawn(core->strand(), core->establish(), asio::use_awaitable);
    if (!first) co_return Result(tl::unexpect, NatsTransportError::connect(first.error()));
    core->start(std::move(*first));
    rmm_base::log::info(kTarget, "",
                        {{"event", "nats.connected"}, {"name", "agent-" + config.agent_id}});
    co_return NatsClient(std::move(config), std::make_shared<Handle>(std::move(core)));
}

std::int64_t NatsClient::max_payload() const noexcept {
    return handle_->core->max_payload();
}

asio::awaitable<tl::expected<void, NatsTransportError>> NatsClient::publish_raw(
    std::string subject, Bytes payload) const {
    using Result = tl::expected<void, NatsTransportError>;
    auto& core = handle_->core;
    if (!protocol::is_valid_subject(subject))
        co_return Result(
            tl::unexpect,
            NatsTransportError::publish("invalid subject " + rmm_base::text::debug_quote(subject)));
    if (const std::int64_t limit = core->max_payload();
        static_cast<std::int64_t>(payload.size()) > limit)
        co_return Result(tl::unexpect, payload_too_large(payload.size(), limit));
    auto pub = std::make_shared<detail::Publication>();
    pub->payload_size = payload.size();
    protocol::append_pub(
        pub->bytes, subject,
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    payload.clear();
    payload.shrink_to_fit();
    detail::Outgoing o;
    o.kind = detail::Outgoing::Kind::Pub;
    o.pub = pub;
    auto send_op = core->queue().send(std::move(o));
    const bool queued = co_await std::move(send_op);
    if (!queued) co_return Result(tl::unexpect, NatsTransportError::publish("connection closed"));
    // Flush: wait until it was written, or until it has failed: over the limit of the
    // session it was to go out in, or lost twice (its write failed, then the session it was
    // sent again in ended before the server confirmed it).
    co_await pub->done.notified();
    if (pub->error) co_return Result(tl::unexpect, *pub->error);
    co_return Result{};
}

asio::awaitable<tl::expected<Subscription, NatsTransportError>> NatsClient::subscribe(
    std::string subject) const {
    using Result = tl::expected<Subscription, NatsTransportError>;
    auto core = handle_->core;
    if (!protocol::is_valid_subject(subject))
        co_return Result(tl::unexpect,
                         NatsTransportError::subscribe("invalid subject " +
                                                       rmm_base::text::debug_quote(subject)));
    Subscription sub(core, core->add_sub(subject));
    detail::Outgoing o;
    o.kind = detail::Outgoing::Kind::Sub;
    o.sub = sub.state_;
    rt::Notify done;
    o.done = done;
    auto send_op = core->queue().send(std::move(o));
    const bool queued = co_await std::move(send_op);
    if (!queued) co_return Result(tl::unexpect, NatsTransportError::subscribe("connection closed"));
    co_await done.notified();
    co_return Result(std::move(sub));
}

asio::awaitable<tl::expected<Subscription, NatsTransportError>> NatsClient::subscribe_commands()
    const {
    return subscribe(rmm_agent_api::Subjects{config_.tenant_id, config_.agent_id}.commands());
}

}  // namespace rmm_nats_transport
