#include "rmm_common/error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rmm_common::error::IoError;
using rmm_common::error::JsonError;
using rmm_common::error::RmmError;
using rmm_common::error::RmmErrorKind;

struct Golden {
    RmmError error;
    RmmErrorKind kind;
    const char* display;
    const char* debug;
};

TEST(RmmError, DisplayAndDebugTextsOfEveryKind) {
    const std::vector<Golden> table = {
        {RmmError::platform_not_supported("macos"), RmmErrorKind::PlatformNotSupported,
         "Platform not supported: macos", "PlatformNotSupported(\"macos\")"},
        {RmmError::collection_failed("cpu"), RmmErrorKind::CollectionFailed,
         "Collection failed: cpu", "CollectionFailed(\"cpu\")"},
        {RmmError::permission_denied("/root"), RmmErrorKind::PermissionDenied,
         "Permission denied: /root", "PermissionDenied(\"/root\")"},
        {RmmError::io(IoError::from_errno(ENOENT)), RmmErrorKind::Io,
         "IO error: No such file or directory (os error 2)",
         "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
        {RmmError::json(JsonError("expected value", 1, 5)), RmmErrorKind::Json,
         "JSON error: expected value at line 1 column 5",
         "Json(Error(\"expected value\", line: 1, column: 5))"},
        {RmmError::command_failed("apt-get", "exit 100"), RmmErrorKind::CommandFailed,
         "Command failed: apt-get \xE2\x80\x94 exit 100",
         "CommandFailed { cmd: \"apt-get\", message: \"exit 100\" }"},
        {RmmError::timeout("lynis"), RmmErrorKind::Timeout, "Timeout: lynis", "Timeout(\"lynis\")"},
        {RmmError::diagnostic("tar"), RmmErrorKind::Diagnostic, "Diagnostic error: tar",
         "Diagnostic(\"tar\")"},
        {RmmError::not_implemented("x"), RmmErrorKind::NotImplemented, "Not implemented: x",
         "NotImplemented(\"x\")"},
        {RmmError::credential_error("key"), RmmErrorKind::CredentialError, "credential error: key",
         "CredentialError(\"key\")"},
        {RmmError::script_error("s"), RmmErrorKind::ScriptError, "script error: s",
         "ScriptError(\"s\")"},
        {RmmError::pty_error("p"), RmmErrorKind::PtyError, "pty error: p", "PtyError(\"p\")"},
        {RmmError::alert_error("a"), RmmErrorKind::AlertError, "alert error: a",
         "AlertError(\"a\")"},
        {RmmError::cache_error("c"), RmmErrorKind::CacheError, "cache error: c",
         "CacheError(\"c\")"},
        {RmmError::policy_invalid("v"), RmmErrorKind::PolicyInvalid, "policy invalid: v",
         "PolicyInvalid(\"v\")"},
        {RmmError::capability_missing("m"), RmmErrorKind::CapabilityMissing,
         "capability missing: m", "CapabilityMissing(\"m\")"},
    };
    ASSERT_EQ(table.size(), 16u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& g = table[i];
        SCOPED_TRACE(g.display);
        EXPECT_EQ(static_cast<std::size_t>(g.error.kind()), i) << "declaration order";
        EXPECT_EQ(g.error.kind(), g.kind);
        EXPECT_EQ(g.error.to_string(), g.display);
        EXPECT_EQ(g.error.debug(), g.debug);
    }
}

TEST(RmmError, EmptyPayloadsKeepTheirSeparators) {
    // Em dash followed by exactly one trailing blank.
    EXPECT_EQ(RmmError::command_failed("uname", "").to_string(),
              "Command failed: uname \xE2\x80\x94 ");
    EXPECT_EQ(RmmError::timeout("").to_string(), "Timeout: ");
    EXPECT_EQ(RmmError::timeout("").debug(), "Timeout(\"\")");
}

TEST(RmmError, DebugFormQuotesAndEscapesTexts) {
    EXPECT_EQ(RmmError::script_error("a\"b\\c\n\t\r").debug(),
              "ScriptError(\"a\\\"b\\\\c\\n\\t\\r\")");
    EXPECT_EQ(RmmError::pty_error(std::string("x\0y\x01", 4)).debug(), "PtyError(\"x\\0y\\u{1}\")");
    // Non-ASCII text passes unchanged.
    EXPECT_EQ(RmmError::alert_error("caf\xC3\xA9").debug(), "AlertError(\"caf\xC3\xA9\")");
}

TEST(RmmError, SourceIsTheWrappedIoOrJsonErrorOnly) {
    EXPECT_FALSE(RmmError::permission_denied("x").source().has_value());
    EXPECT_FALSE(RmmError::command_failed("a", "b").source().has_value());

    const auto io = RmmError::io(IoError::from_errno(EACCES));
    // source() returns by value: keep the optional alive while reading into it.
    const auto io_source = io.source();
    ASSERT_TRUE(io_source.has_value());
    const auto& src = std::get<IoError>(*io_source);
    EXPECT_EQ(src.raw_os_error(), EACCES);
    EXPECT_EQ(io.to_string(), "IO error: " + rmm_common::error::to_string(*io.source()));

    const auto js = RmmError::json(JsonError("trailing characters", 2, 1));
    ASSERT_TRUE(js.source().has_value());
    EXPECT_EQ(std::get<JsonError>(*js.source()).to_string(),
              "trailing characters at line 2 column 1");
}

TEST(IoError, CustomAndErrorCodeForms) {
    const auto custom = IoError::custom("InvalidData", "stream did not contain valid UTF-8");
    EXPECT_FALSE(custom.raw_os_error().has_value());
    EXPECT_EQ(custom.to_string(), "stream did not contain valid UTF-8");
    EXPECT_EQ(custom.debug(),
              "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
    EXPECT_EQ(RmmError::io(custom).to_string(), "IO error: stream did not contain valid UTF-8");

    const auto from_ec =
        IoError::from_error_code(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(from_ec.raw_os_error(), EACCES);
    EXPECT_EQ(from_ec.kind_name(), "PermissionDenied");
    EXPECT_EQ(from_ec.to_string(), "Permission denied (os error 13)");
    EXPECT_EQ(JsonError("EOF while parsing").to_string(), "EOF while parsing");
}

}  // namespace
