// The agent's own files (config.yaml, policy.yaml, identity.json) follow a closed rule: a value
// stays readable only under a key path that the agent itself reads from that file and that
// holds no secret (settings_keys.hpp); every other value is replaced, whatever its key is
// called, at any depth and in any form. Keys stay readable only at the top level of a file and
// directly in the mappings that the settings' paths pass through ("telemetry",
// "execution.shells"), so that a misspelt setting still shows; every other key is a value
// written as a key ("api_keys: {a, b}", "tokens: [X: prod]", a set's members, a key inside a
// setting's value) and is replaced by a name of its own ("<REDACTED-1>", "<REDACTED-2>", …), so
// that a mapping's keys stay apart. A file that parses is redacted through its structure and
// written again as a valid document; a file that does not parse is redacted line by line, every
// value of it, comments whole. What stays readable is then judged by the pipeline's rules
// (redaction.hpp), which the caller hands in.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rmm_diagnostic/settings_keys.hpp"

namespace rmm_diagnostic::redaction {

// Key paths of the settings read from one of the agent's own files, each written with "."
// between the keys ("telemetry.flush_interval_seconds").
using ReadableKeys = std::span<const std::string_view>;

// How the agent reads one of its own files.
struct OwnFile {
    ReadableKeys values;      // the settings: their scalars stay readable, and the keys of the
                              // mappings their paths pass through
    ReadableKeys lists = {};  // those of them read as a list: its scalar items stay too
};

// What a scalar kept readable becomes (the pipeline's rules); none: kept as it is.
using KeptText = std::function<std::string(std::string_view)>;

// The YAML text (any number of documents, each read as leniently as the agent reads its
// files: a repeated key is kept and each of its values judged) with every value replaced by
// "<REDACTED>" but the scalars at a setting's key path (and the items of a list setting),
// every key replaced by a name of its own but the top-level keys and those directly in a mapping
// a setting's path passes through (not a set's members, nothing in a list), written again one
// key a line as a valid document; the standard tags stay (a tag of the file's own is dropped,
// anchors get new names), and an empty (null) value stays empty. A node that aliases share is
// redacted wherever it stands when one of its places is not readable; a scalar that aliases make
// a key in one place and a value (or a key whose text changed) in another gets a name of its own.
// What stays readable passes `kept`; a key that `kept` changes is numbered ("name (2)") where it
// would then repeat another key of its mapping. Each document is written again on its own,
// after "---" when there are several. None when it does not parse, holds no document or nests
// too deep.
[[nodiscard]] std::optional<std::string> redact_yaml_structure(const std::string& text,
                                                               const OwnFile& file,
                                                               const KeptText& kept = {});

// The same for a JSON value: every string, number and boolean replaced by "<REDACTED>" but
// those at a setting's key path, every member name replaced but the top-level ones and those
// directly in an object a setting's path passes through.
void redact_json_structure(nlohmann::json& value, const OwnFile& file);

// The line form, for a text that does not parse: every value of every line becomes
// "<REDACTED>" (plain and quoted scalars, list items, the items of flow collections), and so
// do the names of anchors, aliases and tags other than the standard ones, on values and on keys
// alike (a value written unquoted may begin with "&", "*" or "!"; an alias written as a key keeps
// no key below it), and the text of every comment (its "#" kept);
// indentation, list markers, brackets and block scalar headers stay. A key stays where the
// structure would keep it, read from the chain of keys that indentation (and the brackets of
// flow mappings) gives: at the top level, or directly in a mapping whose key path a setting's
// path passes through, with no list item or complex key on the way; every other key becomes a
// name of its own ("<REDACTED-1>", …). A value that goes on over the following lines takes them
// with it: block scalars and the lines indented deeper than a scalar's key, a quoted text up to
// its closing quote (to the end when it never closes), the plain values of a flow collection
// over its lines (a collection awaiting its next entry goes on over a line at any indentation,
// as a flow mapping that is the whole document does, but a list item or a document marker ends
// it). Linear in the length of the text.
[[nodiscard]] std::string redact_value_lines(std::string_view text, const OwnFile& file);

// One of the agent's YAML files as a bundle holds it: through its structure when it parses (what
// stays readable passing `kept`), else line by line and then `kept` over the whole.
[[nodiscard]] std::string redact_own_yaml(const std::string& text, const OwnFile& file,
                                          const KeptText& kept);

}  // namespace rmm_diagnostic::redaction
