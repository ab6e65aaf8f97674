// An S3 storage reached through restic over plain http: a recording endpoint on 127.0.0.1
// answers 403. The request names the bucket and prefix and is signed with the access key id;
// the secret key is in no command line and no log line, one warning says that the endpoint is
// plain http, and the job ends with a repository failure code.
#include "backup_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "rmm_base/log.hpp"
#include "rmm_testing/processes.hpp"

namespace backup_test {
namespace {

const std::string kSecret = "S3-Secret-Value-9c1d";

class RecordingEndpoint {
  public:
    RecordingEndpoint() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        host_ = text;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "no free port";
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingEndpoint() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    const std::string& host() const { return host_; }
    std::vector<std::string> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lk(mu_);
                requests_.push_back(req);
            }
            const std::string body =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
                "<Message>Access Denied</Message></Error>";
            const std::string resp =
                "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            static_cast<void>(::write(c, resp.data(), resp.size()));
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::string host_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

TEST(S3StandIn, ResticReachesTheBucketWithTheKeyIdAndTheSecretStaysHidden) {
    TempDir tmp;
    rmm_backup::BackupConfig cfg;
    cfg.paths.state_dir = tmp.path / "state";
    cfg.paths.cache_dir = tmp.path / "cache";
    cfg.restic_program = "restic";
    RecordingEndpoint endpoint;
    Harness h(cfg);
    rmm_base::log::ScopedCapture logs;
    rmm_testing::CommandLineWatch watch(kSecret);
    rmm_protocol::BackupStartCommand start;
    start.job_id = "5a5a5a5a-2222-4333-8444-555555555555";
    start.config_json =
        R"({"encryptionKey":"pw","sourcePaths":["/tmp"],"storageCredentials":{"provider":"s3",)"
        R"("endpoint":"http://)" +
        endpoint.host() + ":" + std::to_string(endpoint.port()) +
        R"(","bucket":"bkt","pathPrefix":"/agents/a1/","accessKey":"AKIDSTANDIN",)"
        R"("secretKey":")" +
        kSecret + R"(","region":"us-east-1"}})";
    EXPECT_EQ(h.send(start).status, 3);
    const bool ended = h.events().wait_for(
        [](const auto& evs) { return !payloads<rmm_protocol::BackupJobFailedEvent>(evs).empty(); },
        120s);
    const bool secret_on_a_command_line = watch.stop();
    ASSERT_TRUE(ended);
    const auto failed = payloads<rmm_protocol::BackupJobFailedEvent>(h.events().events()).at(0);
    EXPECT_EQ(failed.error_code.rfind("REPO_", 0), 0u) << failed.error_code;
    EXPECT_EQ(failed.error_message.find(kSecret), std::string::npos);
    const auto reqs = endpoint.requests();
    ASSERT_FALSE(reqs.empty());
    bool bucket_path = false;
    bool signed_with_key = false;
    for (const auto& r : reqs) {
        const auto line_end = r.find("\r\n");
        const std::string line = r.substr(0, line_end);
        if (line.find(" /bkt/agents/a1") != std::string::npos ||
            line.find(" /bkt/?") != std::string::npos || line.find(" /bkt?") != std::string::npos ||
            line.find(" /bkt/ ") != std::string::npos)
            bucket_path = true;
        if (r.find("Credential=AKIDSTANDIN/") != std::string::npos) signed_with_key = true;
        EXPECT_EQ(r.find(kSecret), std::string::npos);
    }
    EXPECT_TRUE(bucket_path) << reqs[0];
    EXPECT_TRUE(signed_with_key) << reqs[0];
    EXPECT_FALSE(secret_on_a_command_line);
    for (const auto& rec : logs.records()) {
        EXPECT_EQ(rec.message.find(kSecret), std::string::npos);
        for (const auto& [k, v] : rec.fields) EXPECT_EQ(v.find(kSecret), std::string::npos) << k;
    }
    const auto plain = logs.with_event("backup.repo.plain_http");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].field("endpoint"),
              "http://" + endpoint.host() + ":" + std::to_string(endpoint.port()));
    EXPECT_EQ(files_in(cfg.paths.state_dir), 0u);
}

}  // namespace
}  // namespace backup_test
