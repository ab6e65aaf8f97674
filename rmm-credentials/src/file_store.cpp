#include "rmm_credentials/file_store.hpp"
#include <rmm_base/json.hpp>

#include <rmm_base/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>

#include "passphrase_access.hpp"
#include "rmm_credentials/audit.hpp"

namespace rmm_credentials::file_store {

namespace fs = std::filesystem;
using rmm_common::error::IoError;
using types::err_credential;

namespace {

constexpr std::string_view kTarget = "rmm_credentials::file_store";
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kRotateAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string os_text(int err) {
    return IoError::from_errno(err).to_string();
}

std::string openssl_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "cipher failure";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// A file descriptor closed on scope exit.
using Fd = rmm_base::UniqueFd;

// Reads a whole descriptor; errno on failure.
tl::expected<std::string, int> read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

int write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Random bytes from the operating system's secure source.
bool random_bytes(unsigned char* out, std::size_t n) {
    return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// A temporary file ".tmp" + six random characters in `dir`, created exclusively with mode
// 0600 and without following a symbolic link.
struct TempFile {
    fs::path path;
    int fd = -1;
};

tl::expected<TempFile, int> make_temp(const fs::path& dir) {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[6];
        if (!random_bytes(r, sizeof r)) return tl::unexpected(EIO);
        std::string name = ".tmp";
        for (unsigned char b : r) name += kChars[b % kChars.size()];
        fs::path p = dir / name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile{p, fd};
        if (errno != EEXIST) return tl::unexpected(errno);
    }
    return tl::unexpected(EEXIST);
}

// Writes `bytes` to a fresh temporary sibling of `target`, fsyncs it and renames it over
// `target`. `texts` holds the error prefixes of the six steps.
struct ReplaceTexts {
    std::string_view mktemp, stat, chmod, write, fsync, rename;
};

tl::expected<void, RmmError> replace_file(const fs::path& target, const unsigned char* bytes,
                                          std::size_t size, const ReplaceTexts& t) {
    auto tmp = make_temp(target.parent_path());
    if (!tmp) return tl::unexpected(err_credential(std::string(t.mktemp) + os_text(tmp.error())));
    Fd fd(tmp->fd);
    auto fail = [&](std::string_view prefix, int err) {
        fd.reset();
        ::unlink(tmp->path.c_str());
        return tl::unexpected(err_credential(std::string(prefix) + os_text(err)));
    };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(t.stat, errno);
    if (::fchmod(fd.get(), 0600) != 0) return fail(t.chmod, errno);
    if (int e = write_all(fd.get(), bytes, size); e != 0) return fail(t.write, e);
    if (::fsync(fd.get()) != 0) return fail(t.fsync, errno);
    fd.reset();
    if (::rename(tmp->path.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp->path.c_str());
        return tl::unexpected(err_credential(std::string(t.rename) + os_text(e)));
    }
    return {};
}

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0f];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits of either case; the error names the first problem.
tl::expected<std::vector<unsigned char>, std::string> from_hex(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (hex_value(s[i]) < 0) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            std::string shown =
                (c >= 0x20 && c < 0x7f) ? std::string(1, s[i]) : "\\x" + to_hex(&c, 1);
            return tl::unexpected("Invalid character '" + shown + "' at position " +
                                  std::to_string(i));
        }
    }
    if (s.size() % 2 != 0) return tl::unexpected(std::string("Odd number of digits"));
    std::vector<unsigned char> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(hex_value(s[2 * i]) * 16 + hex_value(s[2 * i + 1]));
    return out;
}

tl::expected<std::string, std::string> string_member(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return tl::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_string())
        return tl::unexpected(std::string("invalid type: ") + it->type_name() +
                              ", expected a string for `" + name + "`");
    return it->get<std::string>();
}

// Parses one entry's nonce and ciphertext; the texts are the store's.
struct SealedEntry {
    std::vector<unsigned char> nonce;
    std::vector<unsigned char> ct;
};

tl::expected<SealedEntry, RmmError> decode_entry(const Entry& e) {
    auto nonce = from_hex(e.nonce);
    if (!nonce) return tl::unexpected(err_credential("nonce hex: " + nonce.error()));
    if (nonce->size() != kNonceLen) return tl::unexpected(err_credential("nonce length != 12"));
    auto ct = from_hex(e.ct);
    if (!ct) return tl::unexpected(err_credential("ct hex: " + ct.error()));
    return SealedEntry{std::move(*nonce), std::move(*ct)};
}

bool is_utf8(const unsigned char* s, std::size_t n, std::size_t& bad_at) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            bad_at = i;
            return false;
        }
        if (i + len > n) {
            bad_at = i;
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) {
                bad_at = i;
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            bad_at = i;
            return false;
        }
        i += len;
    }
    return true;
}

// Mode, owner and type of the opened descriptor: what is checked is what is read.
tl::expected<void, RmmError> check_mode_and_owner(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return tl::unexpected(err_credential("stat " + path.string() + ": " + os_text(errno)));
    if (!S_ISREG(st.st_mode))
        return tl::unexpected(
            err_credential("unsafe file type on " + path.string() + ": expected a regular file"));
    unsigned perms = st.st_mode & 0777;
    if (perms != 0600) {
        char oct[8];
        std::snprintf(oct, sizeof oct, "%o", perms);
        return tl::unexpected(err_credential("unsafe file permissions on " + path.string() +
                                             ": expected 0600, got 0" + oct));
    }
    if (st.st_uid != 0)
        return tl::unexpected(err_credential("unsafe file owner on " + path.string() +
                                             ": expected UID 0, got UID " +
                                             std::to_string(st.st_uid)));
    return {};
}

// Reads a whole file with the store's "open {}: {}" / "read {}: {}" texts.
tl::expected<std::string, RmmError> read_whole(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return tl::unexpected(err_credential("open " + path.string() + ": " + os_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return tl::unexpected(err_credential("open " + path.string() + ": not a regular file"));
    auto data = read_all(fd.get());
    if (!data)
        return tl::unexpected(
            err_credential("read " + path.string() + ": " + os_text(data.error())));
    return std::move(*data);
}

}  // namespace

fs::path keyfile_path(const fs::path& credentials_path) {
    fs::path p = credentials_path;
    p.replace_filename("cred.key");
    return p;
}

tl::expected<SecretBytes, RmmError> read_keyfile(const fs::path& key_path) {
    // A link is followed; a FIFO never blocks; the checks are made on this descriptor.
    Fd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return tl::unexpected(err_credential("stat " + key_path.string() + ": " + os_text(errno)));
    if (auto ok = check_mode_and_owner(fd.get(), key_path); !ok) return tl::unexpected(ok.error());
    SecretBytes key(kKeyLen + 1);
    std::size_t got = 0;
    for (;;) {
        // Read at most one byte more than a key so an over-long file is detected; its true
        // length comes from a final stat.
        ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(
                err_credential("read keyfile " + key_path.string() + ": " + os_text(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got == key.size()) break;
    }
    if (got != kKeyLen) {
        std::size_t length = got;
        struct stat st {};
        if (got > kKeyLen && ::fstat(fd.get(), &st) == 0)
            length = static_cast<std::size_t>(st.st_size);
        return tl::unexpected(err_credential("keyfile " + key_path.string() + " has wrong length " +
                                             std::to_string(length) + " (expected 32)"));
    }
    key.resize(kKeyLen);
    return key;
}

tl::expected<SecretBytes, RmmError> ensure_keyfile(const fs::path& key_path) {
    struct stat st {};
    if (::stat(key_path.c_str(), &st) == 0) return read_keyfile(key_path);

    SecretBytes key(kKeyLen);
    if (!random_bytes(key.data(), key.size()))
        return tl::unexpected(err_credential("mktemp keyfile: " + openssl_text()));
    fs::path dir = key_path.parent_path();
    if (dir.empty()) return tl::unexpected(err_credential("keyfile has no parent dir"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return tl::unexpected(err_credential("mkdir " + dir.string() + ": " +
                                             IoError::from_error_code(ec).to_string()));
    auto replaced =
        replace_file(key_path, key.data(), key.size(),
                     {"mktemp keyfile: ", "stat tmp keyfile: ", "chmod tmp keyfile: ",
                      "write tmp keyfile: ", "fsync tmp keyfile: ", "rename keyfile: "});
    if (!replaced) return tl::unexpected(replaced.error());
    return key;
}

tl::expected<std::optional<std::uint8_t>, RmmError> read_blob_version(
    const fs::path& credentials_path) {
    struct stat st {};
    if (::stat(credentials_path.c_str(), &st) != 0) return std::optional<std::uint8_t>{};
    Fd fd(::open(credentials_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::unexpected(
            err_credential("open " + credentials_path.string() + ": " + os_text(errno)));
    unsigned char b = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), &b, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(
                err_credential("read " + credentials_path.string() + ": " + os_text(errno)));
        }
        if (n == 0) return std::optional<std::uint8_t>{};
        return std::optional<std::uint8_t>{b};
    }
}

SecretBytes derive_legacy_key(std::string_view machine_id) {
    SecretBytes key(kKeyLen);
    PKCS5_PBKDF2_HMAC(machine_id.data(), static_cast<int>(machine_id.size()),
                      reinterpret_cast<const unsigned char*>(kLegacySalt.data()),
                      static_cast<int>(kLegacySalt.size()), static_cast<int>(kLegacyIterations),
                      EVP_sha256(), static_cast<int>(key.size()), key.data());
    return key;
}

tl::expected<Blob, std::string> parse_blob_json(std::string_view text) {
    // The agent's own file, read as it always was: no bound on the number of values.
    rmm_base::json::ParseOptions options;
    options.max_values = std::numeric_limits<std::size_t>::max();
    auto parsed = rmm_base::json::parse_strict(text, options);
    if (!parsed) return tl::unexpected(parsed.error().to_string());
    const nlohmann::json& doc = *parsed;
    if (!doc.is_object())
        return tl::unexpected(std::string("invalid type: ") + doc.type_name() +
                              ", expected struct Blob");
    auto it = doc.find("entries");
    if (it == doc.end()) return tl::unexpected(std::string("missing field `entries`"));
    if (!it->is_array())
        return tl::unexpected(std::string("invalid type: ") + it->type_name() +
                              ", expected a sequence");
    Blob blob;
    for (const auto& item : *it) {
        if (!item.is_object())
            return tl::unexpected(std::string("invalid type: ") + item.type_name() +
                                  ", expected struct Entry");
        Entry e;
        auto key = string_member(item, "key");
        if (!key) return tl::unexpected(key.error());
        auto nonce = string_member(item, "nonce");
        if (!nonce) return tl::unexpected(nonce.error());
        auto ct = string_member(item, "ct");
        if (!ct) return tl::unexpected(ct.error());
        blob.entries.push_back(Entry{std::move(*key), std::move(*nonce), std::move(*ct)});
    }
    return blob;
}

std::string blob_to_json(const Blob& blob) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : blob.entries) {
        nlohmann::ordered_json o;
        o["key"] = e.key;
        o["nonce"] = e.nonce;
        o["ct"] = e.ct;
        entries.push_back(std::move(o));
    }
    nlohmann::ordered_json doc;
    doc["entries"] = std::move(entries);
    return doc.dump();
}

tl::expected<std::vector<unsigned char>, std::string> seal(const SecretBytes& key,
                                                           const unsigned char* nonce,
                                                           std::string_view plaintext) {
    if (key.size() != kKeyLen) return tl::unexpected(std::string("invalid key length"));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return tl::unexpected(openssl_text());
    std::vector<unsigned char> out(plaintext.size() + kTagLen);
    int len = 0;
    int total = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                                  nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &len,
                                reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                   out.data() + total) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return tl::unexpected(openssl_text());
    }
    return out;
}

tl::expected<SecretBytes, std::string> open_sealed(const SecretBytes& key,
                                                   const unsigned char* nonce,
                                                   const std::vector<unsigned char>& sealed) {
    if (key.size() != kKeyLen) return tl::unexpected(std::string("invalid key length"));
    if (sealed.size() < kTagLen)
        return tl::unexpected(std::string("ciphertext shorter than the tag"));
    const std::size_t ct_len = sealed.size() - kTagLen;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return tl::unexpected(openssl_text());
    SecretBytes plain(ct_len + 1);  // +1: some OpenSSL builds dislike a null output pointer
    int len = 0;
    std::vector<unsigned char> tag(sealed.end() - static_cast<std::ptrdiff_t>(kTagLen),
                                   sealed.end());
    bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(ct_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
    int total = len;
    bool authentic = ok && EVP_DecryptFinal_ex(ctx, plain.data() + total, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return tl::unexpected(openssl_text());
    if (!authentic) {
        ERR_clear_error();
        return tl::unexpected(std::string("aead authentication failed"));
    }
    plain.resize(ct_len);
    return plain;
}

// --- FileStore ----------------------------------------------------------------------------

tl::expected<FileStore, RmmError> FileStore::open(const fs::path& credentials_path,
                                                  const StoreOptions& options) {
    const fs::path key_path = keyfile_path(credentials_path);
    auto version = read_blob_version(credentials_path);
    if (!version) return tl::unexpected(version.error());

    if (!version->has_value()) {
        auto key = ensure_keyfile(key_path);
        if (!key) return tl::unexpected(key.error());
        return FileStore(credentials_path, std::move(*key));
    }
    const std::uint8_t v = **version;
    if (v == kFormatVersion) {
        auto key = read_keyfile(key_path);
        if (!key) return tl::unexpected(key.error());
        return FileStore(credentials_path, std::move(*key));
    }
    if (v == kLegacyFormatVersion) {
        auto key = ensure_keyfile(key_path);
        if (!key) return tl::unexpected(key.error());
        std::string machine_id_bytes;
        {
            Fd fd(::open(options.machine_id_path.c_str(), O_RDONLY | O_CLOEXEC));
            auto data = fd.get() < 0 ? tl::expected<std::string, int>(tl::unexpected(errno))
                                     : read_all(fd.get());
            if (!data)
                return tl::unexpected(err_credential("read " + options.machine_id_path.string() +
                                                     ": " + os_text(data.error())));
            machine_id_bytes = std::move(*data);
        }
        auto* machine_id = &machine_id_bytes;
        if (machine_id->empty())
            return tl::unexpected(
                err_credential("machine_id is empty (cannot migrate legacy credential blob)"));
        SecretBytes legacy_key = derive_legacy_key(*machine_id);
        OPENSSL_cleanse(machine_id->data(), machine_id->size());
        FileStore store(credentials_path, std::move(*key));
        auto migrated = store.migrate_from_legacy(legacy_key);
        legacy_key.wipe();
        if (!migrated) return tl::unexpected(migrated.error());
        rmm_base::log::info(kTarget,
                            "migrated legacy machine-id credential blob to root-only keyfile (M1)",
                            {{"event", "credential.migrated_to_keyfile"}});
        return store;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(v));
    return tl::unexpected(err_credential(std::string("unsupported blob version: 0x") + hex));
}

tl::expected<void, RmmError> FileStore::verify_permissions(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return tl::unexpected(err_credential("stat " + path.string() + ": " + os_text(errno)));
    return check_mode_and_owner(fd.get(), path);
}

tl::expected<Blob, RmmError> FileStore::read_blob() const {
    struct stat st {};
    if (::stat(file_path_.c_str(), &st) != 0) return Blob{};
    if (auto ok = verify_permissions(file_path_); !ok) return tl::unexpected(ok.error());
    auto data = read_whole(file_path_);
    if (!data) return tl::unexpected(data.error());
    if (data->empty()) return Blob{};
    const auto v = static_cast<unsigned char>((*data)[0]);
    if (v != kFormatVersion && v != kLegacyFormatVersion) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(v));
        return tl::unexpected(err_credential(std::string("unsupported blob version: 0x") + hex));
    }
    auto blob = parse_blob_json(std::string_view(*data).substr(1));
    if (!blob) return tl::unexpected(err_credential("parse blob: " + blob.error()));
    return std::move(*blob);
}

tl::expected<void, RmmError> FileStore::write_blob(const Blob& blob) const {
    std::string bytes;
    try {
        bytes.push_back(static_cast<char>(format_version_));
        bytes += blob_to_json(blob);
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(
            err_credential("serialise blob: " + rmm_base::json::exception_message(e.what())));
    }
    if (file_path_.parent_path().empty())
        return tl::unexpected(err_credential("credentials.enc has no parent dir"));
    return replace_file(file_path_, reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size(),
                        {"mktemp: ", "stat tmpfile: ", "chmod tmpfile: ", "write tmpfile: ",
                         "fsync tmpfile: ", "rename tmpfile: "});
}

tl::expected<void, RmmError> FileStore::migrate_from_legacy(const SecretBytes& legacy_key) const {
    if (auto ok = verify_permissions(file_path_); !ok) return tl::unexpected(ok.error());
    auto data = read_whole(file_path_);
    if (!data) return tl::unexpected(data.error());
    std::string_view body = data->empty() ? std::string_view{} : std::string_view(*data).substr(1);
    auto legacy = parse_blob_json(body);
    if (!legacy) return tl::unexpected(err_credential("parse legacy blob: " + legacy.error()));

    Blob fresh;
    for (const auto& entry : legacy->entries) {
        auto sealed = decode_entry(entry);
        if (!sealed) return tl::unexpected(sealed.error());
        auto plain = open_sealed(legacy_key, sealed->nonce.data(), sealed->ct);
        if (!plain)
            return tl::unexpected(
                err_credential("legacy decrypt of " + entry.key + ": " + plain.error()));
        unsigned char nonce[kNonceLen];
        if (!random_bytes(nonce, sizeof nonce))
            return tl::unexpected(
                err_credential("re-encrypt " + entry.key + ": " + openssl_text()));
        auto ct =
            seal(store_key_, nonce,
                 std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        plain->wipe();
        if (!ct)
            return tl::unexpected(err_credential("re-encrypt " + entry.key + ": " + ct.error()));
        fresh.entries.push_back(
            Entry{entry.key, to_hex(nonce, sizeof nonce), to_hex(ct->data(), ct->size())});
    }
    return write_blob(fresh);
}

tl::expected<Passphrase, RmmError> FileStore::load(std::string_view name) {
    auto blob = read_blob();
    if (!blob) return tl::unexpected(blob.error());
    const Entry* found = nullptr;
    for (const auto& e : blob->entries) {
        if (e.key == name) {
            found = &e;
            break;
        }
    }
    if (found == nullptr)
        return tl::unexpected(err_credential("key not found: " + std::string(name)));
    auto sealed = decode_entry(*found);
    if (!sealed) return tl::unexpected(sealed.error());
    auto plain = open_sealed(store_key_, sealed->nonce.data(), sealed->ct);
    if (!plain) return tl::unexpected(err_credential("decrypt (tag check?): " + plain.error()));
    std::size_t bad_at = 0;
    if (!is_utf8(plain->data(), plain->size(), bad_at))
        return tl::unexpected(err_credential(
            "plaintext not utf-8: invalid utf-8 sequence from index " + std::to_string(bad_at)));
    std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
    plain->wipe();
    Passphrase out = detail::make_passphrase(std::move(text));
    audit::emit_load(name, StoreKind::File);
    return out;
}

tl::expected<void, RmmError> FileStore::store_bytes(std::string_view name, std::string_view value) {
    unsigned char nonce[kNonceLen];
    if (!random_bytes(nonce, sizeof nonce))
        return tl::unexpected(err_credential("encrypt: " + openssl_text()));
    auto ct = seal(store_key_, nonce, value);
    if (!ct) return tl::unexpected(err_credential("encrypt: " + ct.error()));
    // An existing file that cannot be read is an error, never replaced: going on would drop
    // every other entry it holds.
    auto blob = read_blob();
    if (!blob) return tl::unexpected(blob.error());
    std::string nonce_hex = to_hex(nonce, sizeof nonce);
    std::string ct_hex = to_hex(ct->data(), ct->size());
    auto existing = std::find_if(blob->entries.begin(), blob->entries.end(),
                                 [&](const Entry& e) { return e.key == name; });
    if (existing != blob->entries.end()) {
        existing->nonce = std::move(nonce_hex);
        existing->ct = std::move(ct_hex);
    } else {
        blob->entries.push_back(Entry{std::string(name), std::move(nonce_hex), std::move(ct_hex)});
    }
    if (auto written = write_blob(*blob); !written) return tl::unexpected(written.error());
    audit::emit_store(name, StoreKind::File);
    return {};
}

tl::expected<void, RmmError> FileStore::store(std::string_view name, Passphrase value) {
    auto result = store_bytes(name, detail::passphrase_view(value));
    detail::wipe_passphrase(value);
    return result;
}

tl::expected<Passphrase, RmmError> FileStore::rotate(std::string_view name) {
    std::string secret;
    secret.reserve(32);
    while (secret.size() < 32) {
        unsigned char b = 0;
        if (!random_bytes(&b, 1))
            return tl::unexpected(err_credential("encrypt: " + openssl_text()));
        if (b >= 248) continue;
        secret += kRotateAlphabet[b % kRotateAlphabet.size()];
    }
    auto stored = store_bytes(name, secret);
    if (!stored) {
        OPENSSL_cleanse(secret.data(), secret.size());
        return tl::unexpected(stored.error());
    }
    audit::emit_rotate(name, StoreKind::File);
    return detail::make_passphrase(std::move(secret));
}

}  // namespace rmm_credentials::file_store
