// The credential store on real files (runs as root: owner checks compare with UID 0).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>

#include "rmm_credentials/file_store.hpp"
#include "rmm_credentials/init.hpp"

namespace fs = std::filesystem;
using namespace rmm_credentials;
using file_store::FileStore;

namespace {

const fs::path kFixtures = fs::path(RMM_TEST_DIR) / "tests" / "fixtures";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

std::string text_of(const Passphrase& p) {
    return std::string(p.expose());
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "store tests check root ownership and must run as root";
        char tmpl[] = "/tmp/creds-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "etc" / "agent";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path enc() const { return dir_ / "credentials.enc"; }
    fs::path key() const { return dir_ / "cred.key"; }

    std::unique_ptr<trait_::CredentialStore> open_ok(const file_store::StoreOptions& o = {}) {
        auto s = init::init_default(dir_, o);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
        return s ? std::move(*s) : nullptr;
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(StoreTest, FreshDirectoryGetsKeyOnlyAndLoadReportsMissingEntry) {
    rmm_base::log::ScopedCapture cap;
    auto store = open_ok();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->kind(), types::StoreKind::File);
    struct stat st {};
    ASSERT_EQ(::stat(key().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_FALSE(fs::exists(enc()));

    auto loaded = store->load("bootstrap_token");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "credential error: key not found: bootstrap_token");

    auto selected = cap.with_event("credential.backend_selected");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].message,
              "tpm2 backend disabled at build time; using FileStore (see init docs)");
    EXPECT_EQ(selected[0].field("reason"), "tpm2_feature_not_compiled");
    auto init = cap.with_event("credential.init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].field("path"), enc().string());
}

TEST_F(StoreTest, StoreLoadReplaceKeepsOrderAndWritesTheFileFormat) {
    rmm_base::log::ScopedCapture cap;
    auto store = open_ok();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->store("bootstrap_token", Passphrase(std::string("first-value"))));
    ASSERT_TRUE(store->store("other", Passphrase(std::string("ünïcode secret"))));
    const std::string before = slurp(enc());
    ASSERT_TRUE(store->store("bootstrap_token", Passphrase(std::string("second-value"))));
    const std::string after = slurp(enc());

    struct stat st {};
    ASSERT_EQ(::stat(enc().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], '\x02');
    auto doc = nlohmann::json::parse(after.substr(1));
    ASSERT_EQ(doc["entries"].size(), 2u);
    EXPECT_EQ(doc["entries"][0]["key"], "bootstrap_token");
    EXPECT_EQ(doc["entries"][1]["key"], "other");
    auto old_doc = nlohmann::json::parse(before.substr(1));
    EXPECT_NE(doc["entries"][0]["nonce"], old_doc["entries"][0]["nonce"]);
    EXPECT_EQ(doc["entries"][1], old_doc["entries"][1]);
    const std::string nonce = doc["entries"][0]["nonce"];
    const std::string ct = doc["entries"][0]["ct"];
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(ct.size(), 2 * (std::string("second-value").size() + 16));
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Key order of an entry as written.
    EXPECT_NE(after.find("{\"key\":\"bootstrap_token\",\"nonce\":\""), std::string::npos);

    // A second store object reads what the first wrote (nothing is cached).
    auto again = open_ok();
    auto v = again->load("bootstrap_token");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(text_of(*v), "second-value");
    auto o = again->load("other");
    ASSERT_TRUE(o);
    EXPECT_EQ(text_of(*o), "ünïcode secret");

    EXPECT_EQ(cap.with_event("credential.store").size(), 3u);
    EXPECT_EQ(cap.with_event("credential.access").size(), 2u);
    for (const auto& r : cap.records())
        for (const auto& [name, value] : r.fields) {
            EXPECT_EQ(value.find("value"), std::string::npos) << name;
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
        }
}

TEST_F(StoreTest, ReadsAStoreWrittenByAnotherImplementation) {
    fs::create_directories(dir_);
    spit(key(), slurp(kFixtures / "v2-cred.key"));
    spit(enc(), slurp(kFixtures / "v2-credentials.enc"));  // upper-case hex digits
    auto store = open_ok();
    ASSERT_TRUE(store);
    auto v = store->load("bootstrap_token");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(text_of(*v), "independent-token");
}

TEST_F(StoreTest, EmptyFileOpensLikeAMissingOne) {
    fs::create_directories(dir_);
    spit(enc(), "");
    auto store = open_ok();
    ASSERT_TRUE(store);
    EXPECT_TRUE(fs::exists(key()));
    auto v = store->load("bootstrap_token");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "credential error: key not found: bootstrap_token");
}

TEST_F(StoreTest, OpenFailuresHaveTheirExactTexts) {
    const std::string prefix =
        "credential error: no credential backend available: FileStore init failed: ";
    struct Case {
        const char* name;
        std::string enc_bytes;  // empty: no credentials.enc
        std::string key_bytes;  // empty: no cred.key
        mode_t key_mode;
        uid_t key_owner;
        std::string expected;  // after the prefix; {key} is replaced by the key path
        // 1: cred.key is a link to a root-owned 0600 file holding key_bytes; 2: a FIFO.
        int key_kind = 0;
    };
    const std::string k32(32, 'k');
    const std::vector<Case> cases = {
        {"version 03", std::string("\x03{}"), k32, 0600, 0,
         "credential error: unsupported blob version: 0x03"},
        {"version 0a", std::string("\x0a{}"), k32, 0600, 0,
         "credential error: unsupported blob version: 0x0a"},
        {"key mode 0644", std::string("\x02{\"entries\":[]}"), k32, 0644, 0,
         "credential error: unsafe file permissions on {key}: expected 0600, got 0644"},
        {"key owner 1000", std::string("\x02{\"entries\":[]}"), k32, 0600, 1000,
         "credential error: unsafe file owner on {key}: expected UID 0, got UID 1000"},
        {"short key", std::string("\x02{\"entries\":[]}"), std::string(31, 'k'), 0600, 0,
         "credential error: keyfile {key} has wrong length 31 (expected 32)"},
        {"long key", std::string(""), std::string(33, 'k'), 0600, 0,
         "credential error: keyfile {key} has wrong length 33 (expected 32)"},
        {"v2 without key", std::string("\x02{\"entries\":[]}"), "", 0600, 0,
         "credential error: stat {key}: No such file or directory (os error 2)"},
        // A link is followed: the file it names is judged.
        {"key links to a 0644 file", std::string("\x02{\"entries\":[]}"), k32, 0644, 0,
         "credential error: unsafe file permissions on {key}: expected 0600, got 0644", 1},
        {"key is a dangling link", std::string("\x02{\"entries\":[]}"), "", 0600, 0,
         "credential error: stat {key}: No such file or directory (os error 2)", 1},
        {"key is a fifo", std::string("\x02{\"entries\":[]}"), "", 0600, 0,
         "credential error: unsafe file type on {key}: expected a regular file", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (!c.enc_bytes.empty()) spit(enc(), c.enc_bytes);
        if (c.key_kind == 1) {
            if (!c.key_bytes.empty()) spit(dir_ / "other.key", c.key_bytes, c.key_mode);
            fs::create_symlink(dir_ / "other.key", key());
        } else if (c.key_kind == 2) {
            ASSERT_EQ(::mkfifo(key().c_str(), 0600), 0);
        } else if (!c.key_bytes.empty()) {
            spit(key(), c.key_bytes, c.key_mode);
            ASSERT_EQ(::chown(key().c_str(), c.key_owner, 0), 0);
        }
        const std::string key_before = c.key_bytes.empty() || c.key_kind ? "" : slurp(key());
        auto s = init::init_default(dir_);
        ASSERT_FALSE(s);
        std::string expected = c.expected;
        if (auto at = expected.find("{key}"); at != std::string::npos)
            expected.replace(at, 5, key().string());
        EXPECT_EQ(s.error().to_string(), prefix + expected);
        if (!c.key_bytes.empty() && c.key_kind == 0) {
            EXPECT_EQ(slurp(key()), key_before);
        }
    }
}

// Files linked into place (as configuration management does) are read through the link.
TEST_F(StoreTest, LinkedFilesAreReadThroughTheLink) {
    {
        auto s = init::init_default(dir_);
        ASSERT_TRUE(s) << s.error().to_string();
        ASSERT_TRUE((*s)->store("bootstrap_token", Passphrase(std::string("tok"))));
    }
    const fs::path elsewhere = root_ / "managed";
    fs::create_directories(elsewhere);
    for (const fs::path& f : {key(), enc()}) {
        fs::rename(f, elsewhere / f.filename());
        fs::create_symlink(elsewhere / f.filename(), f);
    }
    auto s = init::init_default(dir_);
    ASSERT_TRUE(s) << s.error().to_string();
    auto got = (*s)->load("bootstrap_token");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(text_of(*got), "tok");
}

TEST_F(StoreTest, TamperedEntriesAreRefused) {
    auto store = open_ok();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->store("bootstrap_token", Passphrase(std::string("sealed-token"))));
    const std::string good = slurp(enc());
    auto doc = nlohmann::ordered_json::parse(good.substr(1));

    auto with = [&](const std::function<void(nlohmann::ordered_json&)>& edit) {
        auto d = doc;
        edit(d);
        return std::string("\x02") + d.dump();
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const std::string ct = doc["entries"][0]["ct"];
    std::string flipped = ct;
    flipped[4] = flipped[4] == '0' ? '1' : '0';
    const std::vector<Case> cases = {
        {"ciphertext digit changed", with([&](auto& d) { d["entries"][0]["ct"] = flipped; }),
         "credential error: decrypt (tag check?): "},
        {"nonce of 22 digits", with([&](auto& d) {
             d["entries"][0]["nonce"] = std::string(d["entries"][0]["nonce"]).substr(0, 22);
         }),
         "credential error: nonce length != 12"},
        {"nonce not hex", with([&](auto& d) { d["entries"][0]["nonce"] = "zz"; }),
         "credential error: nonce hex: "},
        {"ct not hex", with([&](auto& d) { d["entries"][0]["ct"] = "abc"; }),
         "credential error: ct hex: "},
        {"missing ct", with([&](auto& d) { d["entries"][0].erase("ct"); }),
         "credential error: parse blob: "},
        {"ct a number", with([&](auto& d) { d["entries"][0]["ct"] = 5; }),
         "credential error: parse blob: "},
        {"duplicate key", std::string("\x02{\"entries\":[],\"entries\":[]}"),
         "credential error: parse blob: duplicate field"},
        {"not json", std::string("\x02nope"), "credential error: parse blob: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(enc(), c.bytes);
        auto v = store->load("bootstrap_token");
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().to_string().rfind(c.expected, 0), 0u) << v.error().to_string();
    }
}

// A file of mebibytes of small objects (many entries; empty objects beside the entries) is
// read in one pass: a closed object once made the reader rescan its parent, which took hours.
TEST_F(StoreTest, AFileOfManySmallObjectsIsReadInOnePass) {
    auto store = open_ok();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->store("bootstrap_token", Passphrase(std::string("sealed-token"))));
    const auto doc = nlohmann::ordered_json::parse(slurp(enc()).substr(1));
    const std::string real = doc["entries"][0].dump();
    struct Case {
        const char* name;
        std::string item;  // repeated before the real entry
        bool beside;       // in a member of their own, not among the entries
    };
    const Case cases[] = {
        {"many entries", R"({"key":"k","nonce":"00","ct":"00"})", false},
        {"empty objects", "{}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string many;
        while (many.size() < (std::size_t{4} << 20)) many += c.item + ",";
        const std::string body = c.beside ? R"({"entries":[)" + real + R"(],"x":[)" + many + "{}]}"
                                          : R"({"entries":[)" + many + real + "]}";
        spit(enc(), "\x02" + body);
        auto v = store->load("bootstrap_token");
        ASSERT_TRUE(v) << v.error().to_string();
        EXPECT_EQ(text_of(*v), "sealed-token");
    }
}

TEST_F(StoreTest, StoreNeverReplacesAFileItCannotRead) {
    auto store = open_ok();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->store("keep_me", Passphrase(std::string("precious"))));
    ASSERT_EQ(::chmod(enc().c_str(), 0644), 0);
    const std::string before = slurp(enc());
    auto r = store->store("bootstrap_token", Passphrase(std::string("new")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "credential error: unsafe file permissions on " +
                                         enc().string() + ": expected 0600, got 0644");
    EXPECT_EQ(slurp(enc()), before);
    auto l = store->load("keep_me");
    ASSERT_FALSE(l);

    ASSERT_EQ(::chmod(enc().c_str(), 0600), 0);
    ASSERT_EQ(::chown(enc().c_str(), 1000, 0), 0);
    auto r2 = store->store("bootstrap_token", Passphrase(std::string("new")));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().to_string(), "credential error: unsafe file owner on " + enc().string() +
                                          ": expected UID 0, got UID 1000");
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u);
}

TEST_F(StoreTest, RotateMakesAStoredAlphanumericSecret) {
    rmm_base::log::ScopedCapture cap;
    auto store = open_ok();
    ASSERT_TRUE(store);
    auto a = store->rotate("api_secret");
    auto b = store->rotate("api_secret");
    ASSERT_TRUE(a && b);
    const std::string sa = text_of(*a);
    EXPECT_EQ(sa.size(), 32u);
    EXPECT_EQ(
        sa.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos);
    EXPECT_NE(sa, text_of(*b));
    auto l = store->load("api_secret");
    ASSERT_TRUE(l);
    EXPECT_EQ(text_of(*l), text_of(*b));
    auto rot = cap.with_event("credential.rotate");
    ASSERT_EQ(rot.size(), 2u);
    EXPECT_EQ(rot[0].field("key"), "api_secret");
    EXPECT_EQ(rot[0].field("store"), "file");
    EXPECT_EQ(rot[0].message, "credential rotated");
}

TEST_F(StoreTest, LegacyFileIsMigratedUnderANewKeyFile) {
    rmm_base::log::ScopedCapture cap;
    fs::create_directories(dir_);
    spit(enc(), slurp(kFixtures / "legacy-v1.enc"));
    file_store::StoreOptions opts;
    opts.machine_id_path = kFixtures / "machine-id";
    auto store = open_ok(opts);
    ASSERT_TRUE(store);
    EXPECT_TRUE(cap.has_event("credential.migrated_to_keyfile"));
    const std::string migrated = slurp(enc());
    EXPECT_EQ(migrated[0], '\x02');
    struct stat st {};
    ASSERT_EQ(::stat(key().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto reopened = open_ok();  // version 2 now: no machine id needed
    ASSERT_TRUE(reopened);
    auto t = reopened->load("bootstrap_token");
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(text_of(*t), "tok-legacy-0123456789");
    auto o = reopened->load("other");
    ASSERT_TRUE(o);
    EXPECT_EQ(text_of(*o), "second secret ✓");
}

TEST_F(StoreTest, LegacyFileStaysWhenTheMachineIdChangedOrIsEmpty) {
    fs::create_directories(dir_);
    const std::string legacy = slurp(kFixtures / "legacy-v1.enc");
    spit(enc(), legacy);
    const fs::path mid = root_ / "machine-id";
    // The trailing newline is part of the password: trimming it is a different machine id.
    std::string changed = slurp(kFixtures / "machine-id");
    changed.pop_back();
    spit(mid, changed, 0644);
    file_store::StoreOptions opts;
    opts.machine_id_path = mid;
    auto s = init::init_default(dir_, opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string().rfind(
                  "credential error: no credential backend available: FileStore init "
                  "failed: credential error: legacy decrypt of bootstrap_token: ",
                  0),
              0u)
        << s.error().to_string();
    EXPECT_EQ(slurp(enc()), legacy);
    EXPECT_TRUE(fs::exists(key()));  // the new key file is kept for the next attempt

    spit(mid, "", 0644);
    auto e = init::init_default(dir_, opts);
    ASSERT_FALSE(e);
    EXPECT_NE(
        e.error().to_string().find("machine_id is empty (cannot migrate legacy credential blob)"),
        std::string::npos);

    opts.machine_id_path = root_ / "absent";
    auto a = init::init_default(dir_, opts);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().to_string().find("read " + opts.machine_id_path.string() +
                                         ": No such file or directory"),
              std::string::npos);
    EXPECT_EQ(slurp(enc()), legacy);

    // With the right machine id the same key file is reused and the migration succeeds.
    const std::string key_before = slurp(key());
    opts.machine_id_path = kFixtures / "machine-id";
    auto ok = init::init_default(dir_, opts);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(slurp(key()), key_before);
}

}  // namespace
