#pragma once

#include <string>

namespace testsupport {

// Certificates made at test time with the openssl command line, once per test process, in a
// temporary folder removed at exit. Paths of PEM files.
struct TestCertificates {
    std::string directory;
    std::string caCertificate;  // the test certificate authority
    // Issued by the test authority for "localhost" and 127.0.0.1.
    std::string serverCertificate;
    std::string serverKey;
    // Issued by the test authority for another host name only.
    std::string wrongHostCertificate;
    std::string wrongHostKey;
    // Self-signed, for "localhost" and 127.0.0.1: trusted by nobody.
    std::string selfSignedCertificate;
    std::string selfSignedKey;
};

// Makes the certificates on first use; throws std::runtime_error when openssl fails.
const TestCertificates& testCertificates();

// Makes the certificates when needed and the test authority the only trusted one for this
// process (SSL_CERT_FILE). Call before creating TLS clients.
const TestCertificates& trustTestCertificateAuthority();

// The "--tls-cert=..." and "--tls-key=..." arguments of a test server.
std::string tlsCertArgument(const std::string& certificate);
std::string tlsKeyArgument(const std::string& key);

}  // namespace testsupport
