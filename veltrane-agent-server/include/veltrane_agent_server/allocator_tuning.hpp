// The C library allocator's per-thread caches, turned off for the daemon.
//
// Each thread keeps a small cache of the blocks it freed. The daemon runs some forty threads
// (the runtime's workers and its blocking pool), and the blocks those caches hold are spread
// over the heap, where they keep pages resident that trimming would otherwise hand back: the
// daemon's resident memory then climbs for hours while its live heap stays flat. The C
// library reads this setting from GLIBC_TUNABLES only when a program starts, so the daemon
// starts itself once more with it set, then gives its environment back its own value so
// that the programs it runs do not inherit the setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane_agent_server::allocator {

inline constexpr std::string_view kTunablesVar = "GLIBC_TUNABLES";
// Set across the second start: "-" when GLIBC_TUNABLES was unset, else "+" and its value.
inline constexpr std::string_view kSavedVar = "VELTRANE_SAVED_GLIBC_TUNABLES";
inline constexpr std::string_view kNoThreadCache = "glibc.malloc.tcache_count=0";

struct StartPlan {
    enum class Action {
        Keep,     // nothing to do (the caches are already set, by us or by the operator)
        Restart,  // start again with `tunables` in GLIBC_TUNABLES and `saved` in the marker
        Restore,  // second start: put GLIBC_TUNABLES back to `tunables` (unset: nullopt)
    };
    Action action = Action::Keep;
    std::optional<std::string> tunables;
    std::string saved;
};

// What start-up does, from the values of GLIBC_TUNABLES and of the marker (nullopt: unset).
[[nodiscard]] StartPlan plan_start(std::optional<std::string_view> tunables,
                                   std::optional<std::string_view> saved);

// Carries out the plan for this process. Restart replaces the process image through
// /proc/self/exe with the same arguments and does not return; if that fails, the
// environment is put back and the daemon runs with the caches on.
void apply_at_start(char** argv) noexcept;

}  // namespace veltrane_agent_server::allocator
