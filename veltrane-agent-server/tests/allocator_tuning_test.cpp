// The daemon's start without the allocator's per-thread caches: what each start does with
// GLIBC_TUNABLES and the marker, and that the second start leaves the environment its
// children get as the daemon found it.
#include "veltrane_agent_server/allocator_tuning.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <rmm_base/process.hpp>

namespace {

namespace alloc = veltrane_agent_server::allocator;
using Action = alloc::StartPlan::Action;

TEST(AllocatorTuning, EachStartPlansFromTheTunablesAndTheMarker) {
    struct Case {
        const char* name;
        std::optional<std::string> tunables;
        std::optional<std::string> saved;
        Action action;
        std::optional<std::string> new_tunables;
        std::string new_saved;
    };
    const Case cases[] = {
        {"first start, none set", std::nullopt, std::nullopt, Action::Restart,
         "glibc.malloc.tcache_count=0", "-"},
        {"first start, empty", "", std::nullopt, Action::Restart, "glibc.malloc.tcache_count=0",
         "+"},
        {"first start, operator's own", "glibc.malloc.perturb=165", std::nullopt, Action::Restart,
         "glibc.malloc.perturb=165:glibc.malloc.tcache_count=0", "+glibc.malloc.perturb=165"},
        {"operator chose the caches", "glibc.malloc.tcache_count=3", std::nullopt, Action::Keep,
         std::nullopt, ""},
        {"second start, was unset", "glibc.malloc.tcache_count=0", "-", Action::Restore,
         std::nullopt, ""},
        {"second start, was empty", "glibc.malloc.tcache_count=0", "+", Action::Restore,
         std::string(), ""},
        {"second start, operator's own", "glibc.malloc.perturb=165:glibc.malloc.tcache_count=0",
         "+glibc.malloc.perturb=165", Action::Restore, "glibc.malloc.perturb=165", ""},
        // A marker that came from elsewhere never leads to a loop of restarts.
        {"marker without the setting", std::nullopt, "junk", Action::Restore, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = alloc::plan_start(c.tunables, c.saved);
        EXPECT_EQ(plan.action, c.action);
        EXPECT_EQ(plan.tunables, c.new_tunables);
        EXPECT_EQ(plan.saved, c.new_saved);
    }
}

TEST(AllocatorTuning, TheSecondStartGivesChildrenTheEnvironmentItWasStartedWith) {
    char name[] = "veltrane-agent-server";
    char* argv[] = {name, nullptr};
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.perturb=165:glibc.malloc.tcache_count=0", 1);
    ::setenv("VELTRANE_SAVED_GLIBC_TUNABLES", "+glibc.malloc.perturb=165", 1);
    alloc::apply_at_start(argv);
    auto env = rmm_base::process::current_env();
    EXPECT_EQ(rmm_base::process::env_get(env, "GLIBC_TUNABLES"), "glibc.malloc.perturb=165");
    EXPECT_FALSE(rmm_base::process::env_get(env, "VELTRANE_SAVED_GLIBC_TUNABLES"));

    ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    ::setenv("VELTRANE_SAVED_GLIBC_TUNABLES", "-", 1);
    alloc::apply_at_start(argv);
    env = rmm_base::process::current_env();
    EXPECT_FALSE(rmm_base::process::env_get(env, "GLIBC_TUNABLES"));
    EXPECT_FALSE(rmm_base::process::env_get(env, "VELTRANE_SAVED_GLIBC_TUNABLES"));

    // The operator's own cache setting is left alone, and nothing restarts.
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=3", 1);
    alloc::apply_at_start(argv);
    env = rmm_base::process::current_env();
    EXPECT_EQ(rmm_base::process::env_get(env, "GLIBC_TUNABLES"), "glibc.malloc.tcache_count=3");
    ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace
