// The execution policy: its reader (policy.yaml and the built-in text) and the admission
// check of a run request.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <rmm_base/sandbox/error.hpp>
#include <rmm_base/sandbox/types.hpp>

namespace rmm_base::sandbox::policy {

// The policy used when policy.yaml does not exist (root allowed, pwsh disabled).
const std::string& builtin_policy_yaml();

// Reads one YAML document into a Policy. Unknown keys are ignored; a missing required
// key is "missing field `{}`", a repeated one "duplicate field `{}`"; wrong kinds and
// numbers that do not fit are refused. The error is the reader's text.
[[nodiscard]] tl::expected<types::Policy, std::string> parse_policy(std::string_view yaml);

// Admits a run request: success, or a Policy error ("policy: {reason}").
[[nodiscard]] tl::expected<void, Error> validate(const types::ExecutionPolicy& policy,
                                                 const types::ExecSpec& spec);

}  // namespace rmm_base::sandbox::policy
