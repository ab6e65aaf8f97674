#include "veltrane_agent_server/cli/cli.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltrane_agent_server/app_error.hpp"
#include "veltrane_agent_server/build_info.hpp"
#include "veltrane_agent_server/cli/status.hpp"

namespace {

namespace cli = veltrane_agent_server::cli;

std::vector<std::string> argv_of(std::initializer_list<const char*> rest) {
    std::vector<std::string> v{"/opt/veltrane/agent-server/bin/veltrane-agent-server"};
    for (const char* a : rest) v.emplace_back(a);
    return v;
}

struct Accepted {
    std::vector<std::string> args;
    cli::Command command;
    std::optional<std::string> config;
    std::optional<std::string> log_level;
};

cli::EnrollCommand enroll(std::optional<std::string> token, std::string server,
                          std::optional<std::int32_t> fd = {}, std::optional<std::string> id = {}) {
    cli::EnrollCommand c;
    c.args.install_token = std::move(token);
    c.args.server = std::move(server);
    c.args.code_fd = fd;
    c.args.enrollment_id = std::move(id);
    return c;
}

cli::DiagnosticCommand diag(std::uint32_t lines, std::optional<std::string> url = {},
                            std::optional<std::string> dir = {},
                            std::optional<std::string> id = {}) {
    cli::DiagnosticCommand c;
    c.args.journal_lines = lines;
    c.args.upload_url = std::move(url);
    if (dir) c.args.output_dir = *dir;
    c.args.bundle_id = std::move(id);
    return c;
}

TEST(CliParse, AcceptedCommandLines) {
    const std::vector<Accepted> table = {
        {argv_of({"daemon"}), cli::DaemonCommand{}, {}, {}},
        {argv_of({"--config", "/a.yaml", "daemon"}), cli::DaemonCommand{}, "/a.yaml", {}},
        {argv_of({"daemon", "--config", "/a.yaml"}), cli::DaemonCommand{}, "/a.yaml", {}},
        {argv_of({"status", "--config=/b.yaml"}), cli::StatusCommand{}, "/b.yaml", {}},
        {argv_of({"--config=/a", "status", "--config", "/b"}), cli::StatusCommand{}, "/b", {}},
        {argv_of({"--log-level", "debug", "version"}), cli::VersionCommand{}, {}, "debug"},
        {argv_of({"version", "--log-level=whatever"}), cli::VersionCommand{}, {}, "whatever"},
        {argv_of({"fim", "accept-baseline"}), cli::FimSubcommand{}, {}, {}},
        {argv_of({"fim", "--config", "/c", "accept-baseline", "--log-level", "x"}),
         cli::FimSubcommand{}, "/c", "x"},
        {argv_of({"enroll", "--server", "https://cp", "--install-token", "TOK"}),
         enroll("TOK", "https://cp"),
         {},
         {}},
        {argv_of({"enroll", "--code", "TOK", "--server=https://cp"}),
         enroll("TOK", "https://cp"),
         {},
         {}},
        {argv_of({"enroll", "--server", ""}), enroll({}, ""), {}, {}},
        {argv_of({"enroll", "--server", "s", "--code-fd=-3"}), enroll({}, "s", -3), {}, {}},
        {argv_of({"enroll", "--server", "s", "--code-fd", "2147483647", "--enrollment-id", "e1"}),
         enroll({}, "s", 2147483647, "e1"),
         {},
         {}},
        {argv_of({"diagnostic"}), diag(10000), {}, {}},
        {argv_of({"diagnostic", "--journal-lines", "0"}), diag(0), {}, {}},
        {argv_of({"diagnostic", "--journal-lines=500000", "--upload-url", "https://u",
                  "--output-dir", "/o", "--bundle-id", "b"}),
         diag(500000, "https://u", "/o", "b"),
         {},
         {}},
        {argv_of({"diagnostic", "--journal-lines", "4294967295"}), diag(4294967295u), {}, {}},
    };
    for (const auto& row : table) {
        std::string joined;
        for (const auto& a : row.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = cli::parse(row.args);
        ASSERT_TRUE(r) << r.error().err << r.error().out;
        EXPECT_EQ(r->command.index(), row.command.index());
        EXPECT_TRUE(r->command == row.command);
        EXPECT_EQ(r->config, row.config);
        EXPECT_EQ(r->log_level, row.log_level);
    }
}

struct Refused {
    std::vector<std::string> args;
    int status;
    const char* out_has;  // nullptr: standard output stays empty
    const char* err_has;  // nullptr: standard error stays empty
};

TEST(CliParse, HelpVersionAndUsageErrors) {
    const std::string version = std::string("veltrane-agent-server ") +
                                veltrane_agent_server::build_info::kVersion + " (" +
                                veltrane_agent_server::build_info::kBuildId + ")\n";
    const std::vector<Refused> table = {
        // No arguments: help on standard error, usage status.
        {argv_of({}), 2, nullptr, "VelTrane RMM agent \u2014 Linux server variant"},
        {argv_of({"--config", "/x"}), 2, nullptr, "daemon"},
        {argv_of({"fim"}), 2, nullptr, "accept-baseline"},
        {argv_of({"--version"}), 0, version.c_str(), nullptr},
        {argv_of({"-V"}), 0, version.c_str(), nullptr},
        {argv_of({"--help"}), 0, "Run the agent daemon (invoked by systemd)", nullptr},
        {argv_of({"-h"}), 0, "Print help", nullptr},
        {argv_of({"help"}), 0, "One-time enrollment against the VelTrane backend", nullptr},
        {argv_of({"help", "enroll"}), 0, "--install-token", nullptr},
        {argv_of({"help", "fim", "accept-baseline"}), 0, "audit H3", nullptr},
        {argv_of({"fim", "help"}), 0, "accept-baseline", nullptr},
        {argv_of({"enroll", "--help"}), 0, "Alias: --code (transitional)", nullptr},
        {argv_of({"diagnostic", "-h"}), 0, "10000", nullptr},
        {argv_of({"help", "nope"}), 2, nullptr, "nope"},
        {argv_of({"status", "--version"}), 2, nullptr, "--version"},
        {argv_of({"status", "-V"}), 2, nullptr, "-V"},
        {argv_of({"bogus"}), 2, nullptr, "bogus"},
        {argv_of({"daemon", "--bogus"}), 2, nullptr, "--bogus"},
        {argv_of({"daemon", "extra"}), 2, nullptr, "extra"},
        {argv_of({"status", "--config"}), 2, nullptr, "--config"},
        {argv_of({"enroll", "--install-token", "T"}), 2, nullptr, "--server"},
        {argv_of({"enroll", "--server", "s", "--code-fd", "x"}), 2, nullptr, "--code-fd"},
        {argv_of({"enroll", "--server", "s", "--code-fd", "2147483648"}), 2, nullptr, "--code-fd"},
        {argv_of({"diagnostic", "--journal-lines", "-1"}), 2, nullptr, "--journal-lines"},
        {argv_of({"diagnostic", "--journal-lines", "4294967296"}), 2, nullptr, "--journal-lines"},
        {argv_of({"diagnostic", "--journal-lines", "1.5"}), 2, nullptr, "--journal-lines"},
        {argv_of({"fim", "accept-baseline", "--version"}), 2, nullptr, "--version"},
    };
    for (const auto& row : table) {
        std::string joined;
        for (const auto& a : row.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = cli::parse(row.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, row.status);
        if (row.out_has) {
            EXPECT_NE(r.error().out.find(row.out_has), std::string::npos) << r.error().out;
        } else {
            EXPECT_EQ(r.error().out, "");
        }
        if (row.err_has) {
            EXPECT_NE(r.error().err.find(row.err_has), std::string::npos) << r.error().err;
        } else {
            EXPECT_EQ(r.error().err, "");
        }
    }
}

TEST(CliParse, HelpListsSubcommandsInOrderUnderTheInvokedName) {
    auto r = cli::parse({"/usr/local/bin/vas-renamed", "--help"});
    ASSERT_FALSE(r);
    const std::string& help = r.error().out;
    EXPECT_NE(help.find("vas-renamed"), std::string::npos) << help;
    std::size_t last = 0;
    for (const char* sub : {"daemon", "enroll", "diagnostic", "status", "version", "fim", "help"}) {
        const auto at = help.find(std::string("  ") + sub + " ", last);
        ASSERT_NE(at, std::string::npos) << sub << " in\n" << help;
        last = at;
    }
    for (const char* text :
         {"Path to config.yaml (default: /etc/opt/veltrane/agent-server/config.yaml)",
          "Override log level (default: info via VELTRANE_LOG env)", "<CONFIG>", "<LOG_LEVEL>",
          "Print version"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

TEST(StatusCommand, ReportsPresenceOfConfigAndIdentity) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vas-status-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string missing_identity = (dir / "identity.json").string();
    const std::string version = cli::version_line();

    std::ostringstream out;
    cli::status::run(std::nullopt, missing_identity, out);
    EXPECT_EQ(out.str(), version +
                             "\nconfig:   /etc/opt/veltrane/agent-server/config.yaml (MISSING)\n"
                             "identity: " +
                             missing_identity + " (MISSING (not enrolled))\n");

    // A directory named by --config counts as present; so does an identity file.
    std::ofstream(missing_identity) << "{}";
    std::ostringstream out2;
    cli::status::run(dir.string(), missing_identity, out2);
    EXPECT_EQ(out2.str(), version + "\nconfig:   " + dir.string() +
                              " (present)\nidentity: " + missing_identity + " (present)\n");
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(AppErrorRender, ErrorBlockWithCauses) {
    using veltrane_agent_server::AppError;
    EXPECT_EQ(AppError("boom").render(), "Error: boom\n");
    EXPECT_EQ(
        AppError("Read-only file system (os error 30)").context("create cache dir /x").render(),
        "Error: create cache dir /x\n\nCaused by:\n    Read-only file system (os error 30)\n");
    EXPECT_EQ(AppError("root cause").context("middle").context("outer").render(),
              "Error: outer\n\nCaused by:\n    0: middle\n    1: root cause\n");
    EXPECT_EQ(AppError("c").context("b").context("a").to_string(), "a: b: c");
}

}  // namespace
