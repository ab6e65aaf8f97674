#include "rmm_agent_api/link.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rmm_protocol/codec.hpp"

namespace {

using namespace rmm_agent_api;
using boost::asio::awaitable;

class RecordingPublisher final : public EventPublisher {
  public:
    struct Sent {
        std::string subject;
        Bytes payload;
    };
    awaitable<tl::expected<void, PublishError>> publish(std::string subject,
                                                        Bytes payload) override {
        sent.push_back({std::move(subject), std::move(payload)});
        if (fail) co_return tl::unexpected(PublishError{"connection closed"});
        co_return tl::expected<void, PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    std::vector<Sent> sent;
    bool fail = false;
};

template <class T>
T run(awaitable<T> op) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return f.get();
}

TEST(LinkPublisher, EnvelopeAndSubjectAreTheAgentsOwn) {
    auto transport = std::make_shared<RecordingPublisher>();
    const LinkPublisher link(transport, Subjects{"t1", "a1"});

    auto event = link.envelope(rmm_protocol::agent_event::TimestampPrecision::WholeSeconds);
    EXPECT_EQ(event.tenant_id, "t1");
    EXPECT_EQ(event.agent_id, "a1");
    EXPECT_EQ(event.schema_version, 1);
    ASSERT_TRUE(event.timestamp);
    EXPECT_EQ(event.timestamp->nanos, 0);
    rmm_protocol::FimEvent payload;
    payload.path = "/etc/passwd";
    payload.change = "modified";
    event.event = payload;

    const auto sent = run(link.publish_event("fim_event", event));
    ASSERT_TRUE(sent);
    ASSERT_EQ(transport->sent.size(), 1U);
    EXPECT_EQ(transport->sent[0].subject, "tenant.t1.agent.a1.event.fim_event");
    // The bytes are the event's own encoding.
    EXPECT_EQ(transport->sent[0].payload, event.encode_to_vec());
}

TEST(LinkPublisher, TransportErrorReachesTheCaller) {
    auto transport = std::make_shared<RecordingPublisher>();
    transport->fail = true;
    const LinkPublisher link(transport, Subjects{"t", "a"});
    const auto sent = run(link.publish_event("update_status", link.envelope()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "connection closed");
}

TEST(LinkPublisher, BorrowingPublishesOnTheCallersTransportWithoutOwningIt) {
    RecordingPublisher transport;  // on the stack: a publisher that owned it would free it
    {
        const auto link = LinkPublisher::borrowing(transport, Subjects{"t", "a"});
        ASSERT_TRUE(run(link->publish_event("patch_report", link->envelope())));
    }
    ASSERT_EQ(transport.sent.size(), 1U);
    EXPECT_EQ(transport.sent[0].subject, "tenant.t.agent.a.event.patch_report");
}

TEST(LinkPublisher, SubjectAndBytesAreMadeAtTheCall) {
    auto transport = std::make_shared<RecordingPublisher>();
    const LinkPublisher link(transport, Subjects{"t", "a"});
    std::vector<std::uint8_t> expected;
    auto op = [&] {
        auto event = link.envelope();
        expected = event.encode_to_vec();
        const std::string kind = "output";
        return link.publish_event("terminal." + kind, event);
    }();  // the suffix and the event are gone before the publish runs
    ASSERT_TRUE(run(std::move(op)));
    ASSERT_EQ(transport->sent.size(), 1U);
    EXPECT_EQ(transport->sent[0].subject, "tenant.t.agent.a.event.terminal.output");
    EXPECT_EQ(transport->sent[0].payload, expected);
}

TEST(LinkSlot, EmptyUntilSetThenSetOnce) {
    LinkSlot slot;
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_EQ(slot.transport(), nullptr);

    auto first = std::make_shared<RecordingPublisher>();
    auto second = std::make_shared<RecordingPublisher>();
    EXPECT_TRUE(slot.set(std::make_shared<LinkPublisher>(first, Subjects{"t", "a"})));
    EXPECT_FALSE(slot.set(std::make_shared<LinkPublisher>(second, Subjects{"x", "y"})));
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_EQ(slot.get()->subjects().agent_id, "a");
    EXPECT_EQ(slot.transport(), first);
}

TEST(LinkSlot, ReadersOnOtherThreadsSeeNothingOrTheOnePublisher) {
    LinkSlot slot;
    auto transport = std::make_shared<RecordingPublisher>();
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            for (int n = 0; n < 10'000; ++n) {
                auto seen = slot.transport();
                if (seen && seen != transport) ++wrong;
            }
        });
    }
    slot.set(std::make_shared<LinkPublisher>(transport, Subjects{"t", "a"}));
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(slot.transport(), transport);
}

}  // namespace
