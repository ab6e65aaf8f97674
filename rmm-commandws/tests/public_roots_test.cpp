// The roots embedded for the command websocket are the packaged public web roots (or the
// bundle a builder named), never the machine's own trust store.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_commandws::transport {
// Defined in the generated source of the component (declared in its private transport.hpp).
std::string_view public_roots_pem() noexcept;
}  // namespace rmm_commandws::transport

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The DER of every certificate in a PEM text, read as the client reads its roots; the count
// of PEM blocks that are not certificates goes to `others`.
std::vector<std::string> certificates_der(std::string_view pem, std::size_t* others = nullptr) {
    std::vector<std::string> out;
    if (pem.empty()) return out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return out;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 == nullptr) {
            if (others != nullptr) ++*others;
            continue;
        }
        unsigned char* der = nullptr;
        const int len = i2d_X509(info->x509, &der);
        if (len > 0) out.emplace_back(reinterpret_cast<const char*>(der), std::size_t(len));
        OPENSSL_free(der);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return out;
}

std::string subject_of(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return "(unreadable)";
    char* name = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    std::string out = name ? name : "";
    OPENSSL_free(name);
    X509_free(cert);
    return out;
}

TEST(PublicRoots, EmbeddedRootsAreExactlyThePublicSetOrTheChosenBundle) {
    const std::string bundle = RMM_WS_CA_BUNDLE;
    std::set<std::string> expected;
    std::string source;
    if (!bundle.empty()) {
        source = bundle;
        ASSERT_TRUE(fs::is_regular_file(bundle)) << bundle;
        for (auto& der : certificates_der(read_file(bundle))) expected.insert(std::move(der));
    } else {
        source = RMM_WS_PUBLIC_ROOTS_DIR;
        ASSERT_TRUE(fs::is_directory(source))
            << source << " is missing: the ca-certificates package is not installed";
        for (const auto& e : fs::directory_iterator(source)) {
            if (e.path().extension() != ".crt") continue;
            auto ders = certificates_der(read_file(e.path()));
            EXPECT_EQ(ders.size(), 1u) << e.path();
            for (auto& der : ders) expected.insert(std::move(der));
        }
    }
    ASSERT_FALSE(expected.empty()) << "no certificate in " << source;

    std::size_t others = 0;
    const auto embedded = certificates_der(rmm_commandws::transport::public_roots_pem(), &others);
    ASSERT_FALSE(embedded.empty()) << "no root embedded";
    // Every embedded root is one of the source's, and every one of those is embedded (once,
    // for the public set: a chosen bundle is taken as it is).
    std::set<std::string> seen;
    for (const auto& der : embedded) {
        EXPECT_EQ(expected.count(der), 1u)
            << "embedded root not in " << source << ": " << subject_of(der);
        const bool first = seen.insert(der).second;
        if (bundle.empty()) {
            EXPECT_TRUE(first) << "embedded twice: " << subject_of(der);
        }
    }
    if (bundle.empty()) {
        EXPECT_EQ(others, 0u);
    }
    EXPECT_EQ(seen, expected) << "the embedded roots are not all of " << source;
}

}  // namespace
