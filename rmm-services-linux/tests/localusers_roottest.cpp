// Local users and groups with the host's real account tools, as root, under an overlay over
// /etc and tmpfs over /home and /var/mail in a private mount namespace: the tools write (and
// rename over the account files) while the host stays untouched. Every tool runs through a
// recording wrapper first in PATH, so the tests see each argument list.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>
#include <rmm_testing/handler_call.hpp>

#include "private_mounts.hpp"
#include "rmm_services_linux/handlers.hpp"
#include "rmm_services_linux/localusers_dispatch.hpp"

namespace {

namespace lu = rmm_services_linux::localusers_dispatch;
namespace fs = std::filesystem;
using nlohmann::json;
using rmm_services_linux::OpError;
using namespace std::chrono_literals;

constexpr const char* kSecret = "S3cret-pass phrase!";

std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shadow line of an account.
std::string shadow_line(const std::string& name) {
    std::istringstream in(read("/etc/shadow"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return line;
    return {};
}

std::string shadow_field(const std::string& name, int index) {
    std::string line = shadow_line(name);
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = line.find(':', start) + 1;
    return line.substr(start, line.find(':', start) - start);
}

void write_tool(const std::string& name, const std::string& body) {
    const std::string p = "/tmp/tools/" + name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> /tmp/argv.log\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
}

class LocalUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = rmm_services_linux::testing::private_mounts_unavailable())
            GTEST_SKIP() << *why;
        rmm_services_linux::testing::enter_private_mounts(
            {"/home", "/var/mail", "/tmp", "/run/faillock"});
        rmm_services_linux::testing::overlay("/etc");
        fs::create_directories("/tmp/tools");
        for (const char* t :
             {"useradd", "userdel", "usermod", "groupadd", "groupdel", "chpasswd", "faillock"})
            write_tool(t, std::string("exec /usr/sbin/") + t + " \"$@\"");
        for (const char* t : {"gpasswd", "chage"})
            write_tool(t, std::string("exec /usr/bin/") + t + " \"$@\"");
        ::setenv("PATH", "/tmp/tools:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    }
    static rmm_services_linux::OpResult op(const std::string& name, const json& args,
                                           const lu::LocalUsersConfig& cfg = {}) {
        return lu::run_op(name, args, cfg);
    }
    static void ok(const rmm_services_linux::OpResult& r) {
        ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
        EXPECT_EQ(*r, R"({"ok":true})");
    }
};

TEST_F(LocalUsers, AccountLifecycleWithTheRealTools) {
    rmm_base::log::ScopedCapture logs;
    ok(op("create_user", {{"name", "alice"},
                          {"fullName", "Alice Example"},
                          {"groups", json::array({"users", 5})},
                          {"password", kSecret}}));
    EXPECT_TRUE(fs::is_directory("/home/alice"));
    const std::string first_hash = shadow_field("alice", 1);
    EXPECT_EQ(first_hash.rfind("$", 0), 0u) << first_hash;

    auto user = op("get_user", {{"name", "alice"}});
    ASSERT_TRUE(user);
    EXPECT_EQ(*user, R"({"name":"alice","fullName":"Alice Example","sid":null,"disabled":false,)"
                     R"("locked":false,"passwordExpires":null,"description":"Alice Example",)"
                     R"("groups":["alice","users"]})");

    ok(op("disable", {{"name", "alice"}}));
    EXPECT_EQ(shadow_field("alice", 1).rfind("!", 0), 0u);
    auto users = json::parse(*op("list_users", json::object()));
    bool found = false;
    for (const auto& u : users["users"]) {
        if (u["name"] == "alice") {
            found = true;
            EXPECT_EQ(u["disabled"], true);
        }
        EXPECT_NE(u["name"], "nobody");  // uid 65534 is left out
        EXPECT_NE(u["name"], "daemon");  // system accounts too
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(users["users"][0]["name"], "root");
    ok(op("enable", {{"name", "alice"}}));
    EXPECT_EQ(shadow_field("alice", 1), first_hash);

    ok(op("reset_password",
          {{"name", "alice"}, {"newPassword", "another one"}, {"mustChangeAtLogon", true}}));
    EXPECT_NE(shadow_field("alice", 1), first_hash);
    EXPECT_EQ(shadow_field("alice", 2), "0");  // a change is due at the next logon

    ok(op("create_group", {{"group", "ops"}}));
    ok(op("add_group", {{"user", "alice"}, {"group", "ops"}}));
    EXPECT_NE(op("get_user", {{"name", "alice"}})->find(R"("groups":["alice","users","ops"])"),
              std::string::npos);
    ok(op("remove_group", {{"user", "alice"}, {"group", "ops"}}));
    auto groups = json::parse(*op("list_groups", json::object()));
    bool ops = false;
    for (const auto& g : groups["groups"]) {
        if (g["name"] == "ops") {
            ops = true;
            EXPECT_EQ(g,
                      json::parse(R"({"description":null,"members":[],"name":"ops","sid":null})"));
        }
    }
    EXPECT_TRUE(ops);
    ok(op("delete_group", {{"group", "ops"}}));
    ok(op("unlock", {{"name", "alice"}}));
    ok(op("delete_user", {{"name", "alice"}, {"removeHome", true}}));
    EXPECT_FALSE(fs::exists("/home/alice"));
    EXPECT_EQ(op("get_user", {{"name", "alice"}}).error(),
              (OpError{"USER_NOT_FOUND", "no such user: alice"}));

    // The password went through chpasswd's input only: in no argument list and no log.
    const std::string argv = read("/tmp/argv.log");
    EXPECT_NE(argv.find("useradd -m -s /bin/bash -c Alice Example -G users alice"),
              std::string::npos)
        << argv;
    EXPECT_NE(argv.find("chage -d 0 alice"), std::string::npos);
    EXPECT_EQ(argv.find(kSecret), std::string::npos);
    EXPECT_EQ(argv.find("another one"), std::string::npos);
    for (const auto& rec : logs.records()) {
        EXPECT_EQ(rec.message.find(kSecret), std::string::npos);
        for (const auto& [k, v] : rec.fields) EXPECT_EQ(v.find(kSecret), std::string::npos);
    }
}

// The reply text of an operation: its result, or its code and message.
std::string reply_of(const rmm_services_linux::OpResult& r) {
    return r ? *r : r.error().code + " " + r.error().message;
}

TEST_F(LocalUsers, OnlyDeletionAndPasswordResetGuardAccounts) {
    ok(op("create_user", {{"name", "olivia"}}));
    ASSERT_EQ(std::system("useradd -o -u 999 -M -N -s /usr/sbin/nologin svc999 >/dev/null 2>&1"),
              0);
    ASSERT_EQ(std::system("getent passwd nobody | grep -q ':65534:'"), 0);
    const std::string kOk = R"({"ok":true})";
    struct Account {
        std::string name;
        std::string reset;   // reset_password's reply
        std::string remove;  // delete_user's reply
    };
    const std::vector<Account> accounts = {
        {"root", "ACCESS_DENIED refusing to reset root password",
         "ACCESS_DENIED refusing to delete root"},
        {"svc999", "ACCESS_DENIED refusing to reset a system account (uid < 1000)",
         "ACCESS_DENIED refusing to delete a system account (uid < 1000)"},
        {"nobody", kOk, kOk},
        {"olivia", kOk, kOk},
    };
    for (const auto& a : accounts) {
        SCOPED_TRACE(a.name);
        const std::vector<std::pair<std::string, json>> ops = {
            {"create_user", {{"name", a.name}}},
            {"disable", {{"name", a.name}}},
            {"enable", {{"name", a.name}}},
            {"unlock", {{"name", a.name}}},
            {"add_group", {{"user", a.name}, {"group", "users"}}},
            {"remove_group", {{"user", a.name}, {"group", "users"}}},
            {"reset_password", {{"name", a.name}, {"newPassword", "pw-123"}}},
            {"delete_user", {{"name", a.name}}},
        };
        const std::vector<std::string> want = {
            "CREATE_USER_FAILED useradd exit 9: useradd: user '" + a.name + "' already exists",
            kOk,
            kOk,
            kOk,
            kOk,
            kOk,
            a.reset,
            a.remove,
        };
        EXPECT_EQ(reply_of(op("get_user", {{"name", a.name}}))
                      .rfind(R"({"name":")" + a.name + R"(",)", 0),
                  0u);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const std::string got = reply_of(op(ops[i].first, ops[i].second));
            // Deleting uid 65534 passes the guard; userdel itself refuses while a process of
            // this host runs as that uid.
            if (a.name == "nobody" && ops[i].first == "delete_user" &&
                got.find("userdel exit 8: userdel: user nobody is currently used by process") !=
                    std::string::npos)
                continue;
            EXPECT_EQ(got, want[i]) << ops[i].first;
        }
    }
    // The account files say what the tools did: root and uid 999 are still there, the
    // others are gone; the disable/enable pair left root's password field as it was.
    const std::string passwd = read("/etc/passwd");
    EXPECT_NE(passwd.find("\nsvc999:"), std::string::npos);
    EXPECT_EQ(passwd.rfind("root:", 0), 0u);
    EXPECT_EQ(passwd.find("\nolivia:"), std::string::npos);
    EXPECT_EQ(shadow_field("root", 1).rfind("!", 0), std::string::npos);

    // Groups: only the root group is refused; a system group is deleted like any other.
    ASSERT_EQ(std::system("groupadd -o -g 999 grp999 >/dev/null 2>&1"), 0);
    ok(op("create_group", {{"group", "ops"}}));
    struct GroupCase {
        std::string op, group, want;
    };
    for (const auto& c : std::vector<GroupCase>{
             {"delete_group", "root", "ACCESS_DENIED refusing to delete the root group"},
             {"create_group", "root",
              "CREATE_GROUP_FAILED groupadd exit 9: groupadd: group 'root' already exists"},
             {"delete_group", "grp999", kOk},
             {"delete_group", "ops", kOk},
             {"create_group", "grp999", kOk},
         }) {
        EXPECT_EQ(reply_of(op(c.op, {{"group", c.group}})), c.want) << c.op << " " << c.group;
    }
    EXPECT_NE(read("/etc/group").find("\ngrp999:x:"), std::string::npos);
}

TEST_F(LocalUsers, ValidationComesBeforeAnyTool) {
    struct Case {
        std::string op;
        json args;
        OpError expected;
    };
    const std::vector<Case> cases = {
        {"delete_user", {{"name", "ghost"}}, {"USER_NOT_FOUND", "no such user: ghost"}},
        {"reset_password",
         {{"name", "ghost"}, {"newPassword", "x"}},
         {"USER_NOT_FOUND", "no such user: ghost"}},
        {"reset_password", {{"name", "root"}}, {"INVALID_ARGS", "newPassword required"}},
        {"reset_password",
         {{"name", "root"}, {"newPassword", "a\nb"}},
         {"INVALID_ARGS", "password contains invalid characters"}},
        {"enable", {{"name", "Root"}}, {"INVALID_ARGS", "invalid 'name'"}},
        {"unlock", {{"name", "$"}}, {"INVALID_ARGS", "invalid 'name'"}},
        {"add_group",
         {{"user", "root"}, {"group", "a.b"}},
         {"INVALID_ARGS", "invalid 'user'/'group'"}},
        {"create_group", {{"group", "-x"}}, {"INVALID_ARGS", "invalid 'group'"}},
        {"create_user",
         {{"name", "carol"}, {"fullName", "Carol, Room 4"}},
         {"INVALID_ARGS", "invalid 'fullName'"}},
        {"create_user",
         {{"name", "carol"}, {"groups", {"users", "Bad.Group"}}},
         {"INVALID_ARGS", "invalid group in 'groups'"}},
    };
    std::remove("/tmp/argv.log");
    const std::string passwd_before = read("/etc/passwd");
    const std::string shadow_before = read("/etc/shadow");
    const std::string group_before = read("/etc/group");
    for (const auto& c : cases) {
        auto r = op(c.op, c.args);
        ASSERT_FALSE(r) << c.op << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.expected) << c.op << " " << c.args.dump();
    }
    // Nothing ran and nothing changed.
    EXPECT_FALSE(fs::exists("/tmp/argv.log")) << read("/tmp/argv.log");
    EXPECT_EQ(read("/etc/passwd"), passwd_before);
    EXPECT_EQ(read("/etc/shadow"), shadow_before);
    EXPECT_EQ(read("/etc/group"), group_before);
}

TEST_F(LocalUsers, ToolFailuresAndDeadlines) {
    ok(op("create_user", {{"name", "dave"}}));
    auto dup = op("create_user", {{"name", "dave"}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), (OpError{"CREATE_USER_FAILED",
                                    "useradd exit 9: useradd: user 'dave' already exists"}));
    auto missing_group = op("add_group", {{"user", "dave"}, {"group", "nosuchgroup"}});
    ASSERT_FALSE(missing_group);
    EXPECT_EQ(missing_group.error().code, "ADD_GROUP_FAILED");
    EXPECT_EQ(missing_group.error().message.rfind("usermod exit 6: ", 0), 0u)
        << missing_group.error().message;

    // A faillock that fails and no pam_tally2, or neither tool at all: the unlock is done as
    // far as the reply goes.
    write_tool("faillock", "echo 'faillock: cannot reset' >&2; exit 1");
    ok(op("unlock", {{"name", "dave"}}));
    std::remove("/tmp/tools/faillock");
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", "/tmp/tools:/usr/bin:/bin", 1);
    ok(op("unlock", {{"name", "dave"}}));
    ::setenv("PATH", path.c_str(), 1);

    // A password that breaks the rule is found at the password step: the account is made
    // and stays without a password.
    auto bad = op("create_user", {{"name", "carol"}, {"password", std::string("tab\there")}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (OpError{"INVALID_ARGS", "password contains invalid characters"}));
    EXPECT_TRUE(op("get_user", {{"name", "carol"}}));
    EXPECT_EQ(shadow_field("carol", 1).rfind("$", 0), std::string::npos);
    EXPECT_EQ(read("/tmp/argv.log").find("chpasswd"), std::string::npos);

    write_tool("usermod", "sleep 30");
    const auto t0 = std::chrono::steady_clock::now();
    auto hung = op("disable", {{"name", "dave"}}, {.tool_deadline = 1s});
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), (OpError{"DISABLE_FAILED", "usermod did not finish within 1 s"}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // A failure's text is the tool's whole standard error, or says it was too long.
    write_tool("usermod", "head -c 65536 /dev/zero | tr '\\0' e >&2; exit 1");
    EXPECT_EQ(op("disable", {{"name", "dave"}}).error(),
              (OpError{"DISABLE_FAILED", "usermod exit 1: " + std::string(65536, 'e')}));
    write_tool("usermod", "head -c 65537 /dev/zero | tr '\\0' e >&2; exit 1");
    EXPECT_EQ(
        op("disable", {{"name", "dave"}}).error(),
        (OpError{"DISABLE_FAILED", "usermod exit 1: more than 65536 bytes on its standard error"}));

    write_tool("chage", "kill -9 $$");
    auto forced = op("reset_password",
                     {{"name", "dave"}, {"newPassword", "pw"}, {"mustChangeAtLogon", true}});
    ASSERT_FALSE(forced);
    EXPECT_EQ(
        forced.error(),
        (OpError{"RESET_PASSWORD_FAILED",
                 "password changed, but forcing a change at next logon failed: chage exit -1: "}));
}

TEST_F(LocalUsers, TheCommandHandlerParsesArgumentsAndAnswersOnce) {
    auto runtime = rmm_base::rt::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(runtime);
    rmm_agent_api::HandlerRegistry registry;
    rmm_services_linux::register_handlers(registry, {});
    auto reply = rmm_testing::run_command(**runtime, registry,
                                          rmm_protocol::CmdLocalUsersOp{"get_user", "not json"});
    EXPECT_EQ(reply.status, 4);
    EXPECT_EQ(reply.error_code, "INVALID_ARGS");
    EXPECT_EQ(reply.error_message, "invalid 'name'");
    reply = rmm_testing::run_command(
        **runtime, registry, rmm_protocol::CmdLocalUsersOp{"get_user", R"({"name":"root"})"});
    EXPECT_EQ(reply.status, 3);
    EXPECT_EQ(reply.result_json.rfind(R"({"name":"root","fullName":"root")", 0), 0u)
        << reply.result_json;
    reply = rmm_testing::run_command(**runtime, registry,
                                     rmm_protocol::CmdLocalUsersOp{"rename_user", "{}"});
    EXPECT_EQ(reply.error_code, "UNSUPPORTED_OP");
    EXPECT_EQ(reply.error_message, "localusers op 'rename_user' not supported");
    (*runtime)->shutdown();
}

}  // namespace
