// Wildcard patterns against a temporary tree, and the strict YAML helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rmm_base/glob.hpp"
#include "rmm_base/yaml.hpp"

namespace {

namespace fs = std::filesystem;
namespace g = rmm_base::glob;

class GlobTree : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("glob-test-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const char* d : {"a", "a/b", "a/b/c", "d", ".hidden"})
            fs::create_directories(root_ / d);
        for (const char* f :
             {"a/x.log", "a/y.txt", "a/b/z.log", "a/b/c/w.log", "d/[x]", ".dot", "e1", "e2", "f"})
            std::ofstream(root_ / f) << "x";
        fs::create_directory_symlink(root_ / "a", root_ / "link");
    }
    void TearDown() override { fs::remove_all(root_); }
    std::vector<std::string> rel(const std::string& pattern) {
        auto got = g::expand((root_ / pattern).string());
        EXPECT_TRUE(got.has_value()) << pattern;
        std::vector<std::string> out;
        if (got) {
            for (const auto& p : *got) out.push_back(p.lexically_relative(root_).string());
        }
        return out;
    }
    fs::path root_;
};

TEST_F(GlobTree, Matches) {
    using V = std::vector<std::string>;
    EXPECT_EQ(rel("e?"), (V{"e1", "e2"}));
    EXPECT_EQ(rel("*"), (V{".dot", ".hidden", "a", "d", "e1", "e2", "f", "link"}));
    EXPECT_EQ(rel("e[12]"), (V{"e1", "e2"}));
    EXPECT_EQ(rel("e[!1]"), (V{"e2"}));
    EXPECT_EQ(rel("[a-d]"), (V{"a", "d"}));
    EXPECT_EQ(rel("a/*.log"), (V{"a/x.log"}));
    // "**" is the directory itself and every directory below (links not descended).
    EXPECT_EQ(rel("a/**"), (V{"a", "a/b", "a/b/c"}));
    EXPECT_EQ(rel("a/**/*.log"), (V{"a/x.log", "a/b/z.log", "a/b/c/w.log"}));
    EXPECT_EQ(rel("nothing*"), V{});
    EXPECT_EQ(rel("link/*.txt"), (V{"link/y.txt"}));
}

TEST(Glob, InvalidPatternsAndLiterals) {
    for (const char* bad : {"/x/[ab", "/x/***", "/x/a**", "/x/**b/c"}) {
        EXPECT_FALSE(g::expand(bad).has_value()) << bad;
    }
    // Literal patterns pass unchanged, existing or not; an invalid one contributes nothing.
    const auto out = g::expand_glob_paths({"/no/such/dir", "/x/[ab", ""});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], fs::path("/no/such/dir"));
    EXPECT_EQ(out[1], fs::path(""));
    EXPECT_TRUE(g::match_component("*.LOG", "a.LOG"));
    EXPECT_FALSE(g::match_component("*.log", "a.LOG"));
    EXPECT_TRUE(g::match_component("[]x]", "]"));
}

TEST(StrictYaml, DocumentsKeysAndScalars) {
    namespace y = rmm_base::yaml;
    EXPECT_FALSE(y::single_document("").has_value());
    EXPECT_FALSE(y::single_document("# only a comment\n").has_value());
    EXPECT_FALSE(y::single_document("a: 1\n---\nb: 2\n").has_value());
    EXPECT_EQ(y::single_document("a: 1\nb:\n  c: 1\n  c: 2\n").error(), "duplicate field `c`");
    EXPECT_TRUE(y::single_document("---\n")->IsNull());
    EXPECT_FALSE(y::single_document(",").has_value());  // the library would loop for ever

    const std::string text = "e:\nt: ~\nn: null\nq: 'true'\nb: True\ny: yes\nu: 42\nm: -3\n";
    const auto doc = y::single_document(text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(y::is_empty_value((*doc)["e"], text));
    EXPECT_FALSE(y::is_empty_value((*doc)["t"], text));
    EXPECT_FALSE(y::is_empty_value((*doc)["n"], text));
    EXPECT_EQ(y::strict_bool((*doc)["q"]), std::nullopt);  // quoted: a string
    EXPECT_EQ(y::strict_bool((*doc)["b"]), true);
    EXPECT_EQ(y::strict_bool((*doc)["y"]), std::nullopt);
    EXPECT_EQ(y::strict_unsigned((*doc)["u"]), 42u);
    EXPECT_EQ(y::strict_unsigned((*doc)["m"]), std::nullopt);
}

}  // namespace
