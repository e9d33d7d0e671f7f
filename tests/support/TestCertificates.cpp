/*
 * Builds the TLS material for the test servers by running the openssl command line into a fresh
 * temporary folder: first a test authority, then two leaf certificates signed by it, then a
 * self-signed one. The result is made once per process and cached. The folder is deleted at exit.
 */
#include "tests/support/TestCertificates.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tests/support/NodeServer.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Any nonzero status, including -1 when openssl could not be started, becomes an exception
// carrying the full command line and openssl's captured output.
void run(const std::vector<std::string>& argv) {
    const auto result = runProcess(argv);
    if (result.status != 0) {
        std::string command;
        for (const auto& arg : argv) command += arg + " ";
        throw std::runtime_error("certificate generation failed: " + command + "\n" + result.output);
    }
}

// The stream is checked after writing, so both a failed open and a failed write throw.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Every key is a P-256 EC key written without a passphrase (-nodes), so the servers can load it
// without a prompt.
const std::vector<std::string> kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// A key and a certificate for `subjectAltName`, issued by the test authority.
void issue(const fs::path& dir, const std::string& name, const std::string& subjectAltName) {
    const auto key = (dir / (name + ".key")).string();
    const auto csr = (dir / (name + ".csr")).string();
    const auto cert = (dir / (name + ".pem")).string();
    const auto ext = (dir / (name + ".ext")).string();
    // The extension file marks the leaf as a non-authority server certificate; the subject
    // alternative name it carries is what clients match the host against.
    writeFile(ext, "basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName=" + subjectAltName + "\n");
    std::vector<std::string> request{"openssl", "req", "-new"};
    request.insert(request.end(), kEcKey.begin(), kEcKey.end());
    request.insert(request.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=" + name});
    run(request);
    // This signs the request with the test authority's key, so make() must create ca.pem and
    // ca.key before any issue() call.
    run({"openssl", "x509", "-req", "-in", csr, "-CA", (dir / "ca.pem").string(), "-CAkey",
         (dir / "ca.key").string(), "-CAcreateserial", "-out", cert, "-days", "3", "-extfile", ext});
}

TestCertificates make() {
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array and not a
    // string literal.
    char pattern[] = "/tmp/velmo-test-certs-XXXXXX";
    const char* created = ::mkdtemp(pattern);
    if (!created) throw std::runtime_error("cannot create a temporary folder for certificates");
    const fs::path dir(created);

    std::vector<std::string> ca{"openssl", "req", "-x509"};
    ca.insert(ca.end(), kEcKey.begin(), kEcKey.end());
    ca.insert(ca.end(), {"-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days", "3",
                         "-subj", "/CN=Velmo Test Authority", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run(ca);
    issue(dir, "localhost", "DNS:localhost,IP:127.0.0.1");
    issue(dir, "wrong-host", "DNS:wrong-host.invalid");

    // Made without -CA, so no trusted authority vouches for it, although its names match the
    // loopback host.
    std::vector<std::string> selfSigned{"openssl", "req", "-x509"};
    selfSigned.insert(selfSigned.end(), kEcKey.begin(), kEcKey.end());
    selfSigned.insert(selfSigned.end(),
                      {"-keyout", (dir / "self-signed.key").string(), "-out", (dir / "self-signed.pem").string(),
                       "-days", "3", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    run(selfSigned);

    TestCertificates certs;
    certs.directory = dir.string();
    certs.caCertificate = (dir / "ca.pem").string();
    certs.serverCertificate = (dir / "localhost.pem").string();
    certs.serverKey = (dir / "localhost.key").string();
    certs.wrongHostCertificate = (dir / "wrong-host.pem").string();
    certs.wrongHostKey = (dir / "wrong-host.key").string();
    certs.selfSignedCertificate = (dir / "self-signed.pem").string();
    certs.selfSignedKey = (dir / "self-signed.key").string();
    return certs;
}

// Kept at namespace scope because std::atexit takes a plain function that cannot capture the path.
std::string gDirectory;

void removeDirectory() {
    std::error_code ignored;
    if (!gDirectory.empty()) fs::remove_all(gDirectory, ignored);
}

}  // namespace

const TestCertificates& testCertificates() {
    // The static is initialized once even with concurrent callers; if make() throws, it stays
    // uninitialized and the next call tries again.
    static const TestCertificates certs = [] {
        auto made = make();
        gDirectory = made.directory;
        std::atexit(removeDirectory);
        return made;
    }();
    return certs;
}

const TestCertificates& trustTestCertificateAuthority() {
    const auto& certs = testCertificates();
    ::setenv("SSL_CERT_FILE", certs.caCertificate.c_str(), 1);
    return certs;
}

std::string tlsCertArgument(const std::string& certificate) { return "--tls-cert=" + certificate; }
std::string tlsKeyArgument(const std::string& key) { return "--tls-key=" + key; }

}  // namespace testsupport
