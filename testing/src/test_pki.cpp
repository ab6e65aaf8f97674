#include "rmm_testing/test_pki.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace rmm_testing {

namespace {

struct Key {
    EVP_PKEY* p = nullptr;
    ~Key() { EVP_PKEY_free(p); }
};
struct Cert {
    X509* p = nullptr;
    ~Cert() { X509_free(p); }
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    check(k != nullptr, "key generation");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                const std::string& san) {
    X509* c = X509_new();
    check(c != nullptr, "X509_new");
    X509_set_version(c, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c;
    add_ext(c, iss, NID_subject_key_identifier, "hash");
    add_ext(c, iss, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c, iss, NID_key_usage, "critical,digitalSignature");
        add_ext(c, iss, NID_ext_key_usage, "serverAuth");
        add_ext(c, iss, NID_subject_alt_name, san.c_str());
    }
    check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return c;
}

void write_cert(const std::filesystem::path& path, std::initializer_list<X509*> certs) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open cert file");
    for (X509* c : certs) PEM_write_X509(f, c);
    std::fclose(f);
}

std::string spki_hex(X509* c) {
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(c), &der);
    check(len > 0, "spki");
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(len), d);
    OPENSSL_free(der);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

TestPki TestPki::create(const std::filesystem::path& dir,
                        const std::vector<std::string>& leaf_dns) {
    std::filesystem::create_directories(dir);
    Key root_key{new_key()}, inter_key{new_key()}, leaf_key{new_key()};
    Cert root{make_cert("Test Root CA", root_key.p, nullptr, nullptr, true, "")};
    Cert inter{make_cert("Test Intermediate CA", inter_key.p, root.p, root_key.p, true, "")};
    std::string san;
    for (const auto& d : leaf_dns) san += "DNS:" + d + ",";
    san += "IP:127.0.0.1";
    Cert leaf{make_cert(leaf_dns.empty() ? "leaf" : leaf_dns.front().c_str(), leaf_key.p, inter.p,
                        inter_key.p, false, san)};

    TestPki pki;
    pki.dir = dir;
    pki.root_cert = dir / "root.pem";
    pki.intermediate_cert = dir / "intermediate.pem";
    pki.leaf_cert = dir / "leaf.pem";
    pki.leaf_chain = dir / "leaf-chain.pem";
    pki.leaf_key = dir / "leaf.key";
    write_cert(pki.root_cert, {root.p});
    write_cert(pki.intermediate_cert, {inter.p});
    write_cert(pki.leaf_cert, {leaf.p});
    write_cert(pki.leaf_chain, {leaf.p, inter.p});
    FILE* f = std::fopen(pki.leaf_key.c_str(), "w");
    check(f != nullptr, "open key file");
    PEM_write_PrivateKey(f, leaf_key.p, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    pki.root_spki_sha256 = spki_hex(root.p);
    pki.intermediate_spki_sha256 = spki_hex(inter.p);
    pki.leaf_spki_sha256 = spki_hex(leaf.p);
    return pki;
}

}  // namespace rmm_testing
