// A test certificate hierarchy made in-process with OpenSSL: root -> intermediate -> leaf
// for "localhost" (and 127.0.0.1), written as PEM files into a directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rmm_testing {

struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path root_cert;          // trust anchor (PEM)
    std::filesystem::path intermediate_cert;  // PEM
    std::filesystem::path leaf_cert;          // PEM
    std::filesystem::path leaf_chain;         // leaf then intermediate (what a server presents)
    std::filesystem::path leaf_key;           // PEM private key of the leaf
    // Lower-case hex SHA-256 of each certificate's DER SubjectPublicKeyInfo.
    std::string root_spki_sha256;
    std::string intermediate_spki_sha256;
    std::string leaf_spki_sha256;

    // Makes a fresh hierarchy in `dir` (created if missing). Leaf names: DNS `leaf_dns`
    // entries plus the IP 127.0.0.1. Throws std::runtime_error on failure.
    static TestPki create(const std::filesystem::path& dir,
                          const std::vector<std::string>& leaf_dns = {"localhost"});
};

}  // namespace rmm_testing
