// The environment rules of a launch: the whitelisted built-ins, then the request's variables.
#include <rmm_base/sandbox/policy.hpp>
#include <rmm_base/sandbox/spawn.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

namespace policy = rmm_base::sandbox::policy;
namespace spawn = rmm_base::sandbox::spawn;
namespace types = rmm_base::sandbox::types;

TEST(BuildEnv, WhitelistedBuiltinsThenTheJobsVariables) {
    auto p = policy::parse_policy(policy::builtin_policy_yaml());
    ASSERT_TRUE(p);
    types::ExecSpec spec;
    spec.target_user = "ops";
    using Env = std::map<std::string, std::string>;
    EXPECT_EQ(spawn::build_env(p->execution, spec, "/home/ops", "/bin/bash"),
              (Env{{"HOME", "/home/ops"},
                   {"LANG", "C.UTF-8"},
                   {"LC_ALL", "C.UTF-8"},
                   {"PATH", "/usr/bin:/bin"},
                   {"SHELL", "/bin/bash"},
                   {"USER", "ops"}}));
    spec.env = {{"VLTR_ALERT_ID", "al-1"}, {"PATH", "/opt/x"}};
    const auto with_job = spawn::build_env(p->execution, spec, "/home/ops", "/bin/bash");
    EXPECT_EQ(with_job.size(), 7u);
    EXPECT_EQ(with_job.at("PATH"), "/opt/x");
    EXPECT_EQ(with_job.at("VLTR_ALERT_ID"), "al-1");
    // A shell path that is not UTF-8 is shown as /bin/sh; an empty whitelist gives nothing.
    spec.env.clear();
    EXPECT_EQ(spawn::build_env(p->execution, spec, "/tmp", "/bin/\xff").at("SHELL"), "/bin/sh");
    auto bare = p->execution;
    bare.env_whitelist = {"PATH"};
    EXPECT_EQ(spawn::build_env(bare, spec, "/tmp", "/bin/sh"), (Env{{"PATH", "/usr/bin:/bin"}}));
    bare.env_whitelist.clear();
    EXPECT_TRUE(spawn::build_env(bare, spec, "/tmp", "/bin/sh").empty());
}

}  // namespace
