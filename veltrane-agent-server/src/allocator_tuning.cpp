#include "veltrane_agent_server/allocator_tuning.hpp"

#include <unistd.h>

#include <cstdlib>

namespace veltrane_agent_server::allocator {

namespace {

// Sets or removes an environment variable.
void put_env(std::string_view name, const std::optional<std::string>& value) {
    const std::string key(name);
    if (value)
        ::setenv(key.c_str(), value->c_str(), 1);
    else
        ::unsetenv(key.c_str());
}

std::optional<std::string_view> get_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

StartPlan plan_start(std::optional<std::string_view> tunables,
                     std::optional<std::string_view> saved) {
    StartPlan plan;
    if (saved) {
        plan.action = StartPlan::Action::Restore;
        if (!saved->empty() && saved->front() == '+') plan.tunables = std::string(saved->substr(1));
        return plan;
    }
    if (tunables && tunables->find("glibc.malloc.tcache_count=") != std::string_view::npos)
        return plan;  // the operator's own choice
    plan.action = StartPlan::Action::Restart;
    if (tunables && !tunables->empty()) {
        plan.tunables = std::string(*tunables) + ":" + std::string(kNoThreadCache);
        plan.saved = "+" + std::string(*tunables);
    } else {
        plan.tunables = std::string(kNoThreadCache);
        plan.saved = tunables ? "+" : "-";
    }
    return plan;
}

void apply_at_start(char** argv) noexcept {
    const auto tunables = get_env(kTunablesVar);
    const std::optional<std::string> original =
        tunables ? std::optional<std::string>(std::string(*tunables)) : std::nullopt;
    const StartPlan plan = plan_start(tunables, get_env(kSavedVar));
    switch (plan.action) {
        case StartPlan::Action::Keep:
            return;
        case StartPlan::Action::Restore:
            put_env(kTunablesVar, plan.tunables);
            put_env(kSavedVar, std::nullopt);
            return;
        case StartPlan::Action::Restart:
            put_env(kTunablesVar, plan.tunables);
            put_env(kSavedVar, plan.saved);
            ::execv("/proc/self/exe", argv);
            // Still here: run as started.
            put_env(kTunablesVar, original);
            put_env(kSavedVar, std::nullopt);
            return;
    }
}

}  // namespace veltrane_agent_server::allocator
