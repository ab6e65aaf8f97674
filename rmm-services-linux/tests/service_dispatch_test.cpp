// Argument rules of the service operations: everything refused before `systemctl` runs.
#include <gtest/gtest.h>

#include "rmm_services_linux/service_dispatch.hpp"

namespace {

namespace sd = rmm_services_linux::service_dispatch;
using rmm_services_linux::OpError;

// A systemctl that cannot start: any op that got past validation answers SYSTEMD_UNAVAILABLE.
const sd::ServiceOpsConfig kNoSystemctl{.systemctl = "/nonexistent/systemctl"};

TEST(ServiceDispatch, NamesAreValidatedBeforeAnythingRuns) {
    struct Case {
        std::string args;
        std::string message;  // empty: accepted
    };
    const std::string n256(248, 'a');
    const std::vector<Case> cases = {
        {R"({"name":"nginx"})", ""},
        {R"({"name":"nginx.service"})", ""},
        {R"({"name":"a.b.service"})", ""},
        {R"({"name":"getty@tty1.service"})", ""},
        {R"({"name":"sys-dev:x_y.device"})", ""},
        {R"({"name":"  nginx  "})", ""},
        {R"({"name":")" + n256 + R"(.service"})", ""},
        {R"({"name":")" + n256 + R"(a.service"})", "service name too long"},
        {R"({"name":"my.app"})", "unknown unit suffix '.app'"},
        {R"({"name":"-x"})", "service name must not start with '-'"},
        {R"({"name":"a b"})", "service name has invalid characters (allowed: A-Za-z0-9:._@-)"},
        {R"({"name":"a/b"})", "service name has invalid characters (allowed: A-Za-z0-9:._@-)"},
        {R"({"name":12})", "service op requires a non-empty 'name'"},
        {R"({"name":"   "})", "service op requires a non-empty 'name'"},
        {"not json", "service op requires a non-empty 'name'"},
    };
    for (const auto& c : cases) {
        auto r = sd::run_op("start", c.args, kNoSystemctl);
        ASSERT_FALSE(r);
        if (c.message.empty()) {
            EXPECT_EQ(r.error().code, "SYSTEMD_UNAVAILABLE") << c.args;
            EXPECT_EQ(r.error().message.rfind("spawn systemctl: ", 0), 0u);
        } else {
            EXPECT_EQ(r.error(), (OpError{"INVALID_ARGS", c.message})) << c.args;
        }
    }
}

TEST(ServiceDispatch, OpsAndStartTypes) {
    EXPECT_EQ(sd::run_op("Start", R"({"name":"x"})", kNoSystemctl).error(),
              (OpError{"UNSUPPORTED_OP", "service op 'Start' not supported"}));
    EXPECT_EQ(sd::run_op("", "{}", kNoSystemctl).error(),
              (OpError{"UNSUPPORTED_OP", "service op '' not supported"}));
    EXPECT_EQ(sd::run_op("pause", "", kNoSystemctl).error(),
              (OpError{"UNSUPPORTED_OP", "systemd has no pause/continue for services"}));
    EXPECT_EQ(sd::run_op("continue", "{}", kNoSystemctl).error().code, "UNSUPPORTED_OP");
    EXPECT_EQ(sd::run_op("set_start_type", R"({"name":"x","startType":""})", kNoSystemctl).error(),
              (OpError{"INVALID_ARGS", "set_start_type requires 'startType'"}));
    EXPECT_EQ(sd::run_op("set_start_type", R"({"name":"x","startType":1})", kNoSystemctl).error(),
              (OpError{"INVALID_ARGS", "set_start_type requires 'startType'"}));

    EXPECT_EQ(sd::map_status("active"), "Running");
    EXPECT_EQ(sd::map_status("activating"), "Running");
    for (const char* s : {"reloading", "failed", "deactivating", "", "Active"})
        EXPECT_EQ(sd::map_status(s), "Stopped") << s;
    EXPECT_EQ(sd::start_type("enabled-runtime"), "Automatic");
    EXPECT_EQ(sd::start_type("masked-runtime"), "Disabled");
    EXPECT_EQ(sd::start_type("generated"), "Manual");
    EXPECT_EQ(sd::start_type("alias"), "alias");
    EXPECT_EQ(sd::start_type(std::nullopt), "");
}

}  // namespace
