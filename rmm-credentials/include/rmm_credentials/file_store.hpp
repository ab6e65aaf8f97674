// The file backend of the credential store.
//
// `credentials.enc`: one format byte (2; 1 for the legacy machine-id scheme) followed by the
// compact JSON {"entries":[{"key":…,"nonce":…,"ct":…}, …]}; every entry is sealed with
// AES-256-GCM (random 12-byte nonce, no associated data, ciphertext followed by the tag,
// lower-case hex). `cred.key` beside it holds the 32 raw key bytes. Both files must be mode
// 0600 and owned by root. Files are only ever replaced by an fsynced temporary and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_credentials/trait_.hpp"
#include "rmm_credentials/types.hpp"

namespace rmm_credentials::file_store {

using types::RmmError;
using types::SecretBytes;
using types::StoreKind;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::uint8_t kFormatVersion = 2;
inline constexpr std::uint8_t kLegacyFormatVersion = 1;
inline constexpr std::string_view kLegacySalt = "tulmand-wrokit-q5j";
inline constexpr unsigned kLegacyIterations = 100000;

struct Entry {
    std::string key;
    std::string nonce;  // 24 hex digits
    std::string ct;     // ciphertext followed by the 16-byte tag, hex
};

struct Blob {
    std::vector<Entry> entries;
};

// Where the store looks outside its own two files.
struct StoreOptions {
    // Password source of the legacy (version 1) key.
    std::filesystem::path machine_id_path = "/etc/machine-id";
};

// The key file's path: the credentials path with its file name replaced by "cred.key".
std::filesystem::path keyfile_path(const std::filesystem::path& credentials_path);

// Reads the key file, creating a fresh random one (mode 0600, fsynced) when none exists.
[[nodiscard]] tl::expected<SecretBytes, RmmError> ensure_keyfile(
    const std::filesystem::path& key_path);
// Reads the key file after checking its mode (0600), owner (UID 0) and length (32).
[[nodiscard]] tl::expected<SecretBytes, RmmError> read_keyfile(
    const std::filesystem::path& key_path);
// None for a missing or empty file, else the first byte.
[[nodiscard]] tl::expected<std::optional<std::uint8_t>, RmmError> read_blob_version(
    const std::filesystem::path& credentials_path);

// The legacy key: PBKDF2-HMAC-SHA256 over the machine id's exact bytes.
SecretBytes derive_legacy_key(std::string_view machine_id);

// Blob text forms (without the format byte). Parsing is strict: "entries" and the three
// entry keys must be present exactly once with the right JSON types.
[[nodiscard]] tl::expected<Blob, std::string> parse_blob_json(std::string_view text);
std::string blob_to_json(const Blob& blob);

// AES-256-GCM helpers; the error is the cipher's own text.
[[nodiscard]] tl::expected<std::vector<unsigned char>, std::string> seal(
    const SecretBytes& key, const unsigned char* nonce, std::string_view plaintext);
[[nodiscard]] tl::expected<SecretBytes, std::string> open_sealed(
    const SecretBytes& key, const unsigned char* nonce, const std::vector<unsigned char>& sealed);

class FileStore final : public trait_::CredentialStore {
  public:
    // Opens (and when needed creates the key of, or migrates) the store whose secrets live
    // in `credentials_path`.
    [[nodiscard]] static tl::expected<FileStore, RmmError> open(
        const std::filesystem::path& credentials_path, const StoreOptions& options = {});

    FileStore(FileStore&&) noexcept = default;
    FileStore& operator=(FileStore&&) noexcept = default;
    ~FileStore() override = default;

    [[nodiscard]] tl::expected<Passphrase, RmmError> load(std::string_view name) override;
    [[nodiscard]] tl::expected<void, RmmError> store(std::string_view name,
                                                     Passphrase value) override;
    [[nodiscard]] tl::expected<Passphrase, RmmError> rotate(std::string_view name) override;
    StoreKind kind() const override { return StoreKind::File; }

    // Mode 0600 and owner UID 0, else an error naming the path.
    [[nodiscard]] static tl::expected<void, RmmError> verify_permissions(
        const std::filesystem::path& path);
    [[nodiscard]] tl::expected<Blob, RmmError> read_blob() const;
    [[nodiscard]] tl::expected<void, RmmError> write_blob(const Blob& blob) const;
    // Re-seals a version-1 file under this store's key; leaves it untouched on any failure.
    [[nodiscard]] tl::expected<void, RmmError> migrate_from_legacy(
        const SecretBytes& legacy_key) const;

    const std::filesystem::path& file_path() const noexcept { return file_path_; }
    std::uint8_t format_version() const noexcept { return format_version_; }

  private:
    FileStore(std::filesystem::path file_path, SecretBytes key)
        : file_path_(std::move(file_path)), store_key_(std::move(key)) {}

    [[nodiscard]] tl::expected<void, RmmError> store_bytes(std::string_view name,
                                                           std::string_view value);

    std::filesystem::path file_path_;
    SecretBytes store_key_;
    std::uint8_t format_version_ = kFormatVersion;
};

}  // namespace rmm_credentials::file_store
