// A check run over a YAML text before it is loaded into nodes. The YAML library loops for
// ever, growing memory, on some stray ',' (for example a document that is only ","), and
// aliases let a few bytes stand for an exponential tree that any walk over the nodes expands.
// The check streams the document's events once and refuses both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace rmm_base::yaml {

// The most nodes a document may stand for once every alias is expanded.
inline constexpr std::size_t kMaxExpandedNodes = 1'000'000;

// Refuses a text whose parse makes more events than its length allows (the library's loop)
// or whose nodes, aliases expanded, exceed `kMaxExpandedNodes`. Syntax errors are left to the
// load that follows (it reports them with their position): only these two are refused.
[[nodiscard]] tl::expected<void, std::string> check_bounded(std::string_view text);

}  // namespace rmm_base::yaml
