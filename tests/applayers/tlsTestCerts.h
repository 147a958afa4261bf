#pragma once
// Certificates for the TLS tests, made by the openssl program into a folder: a CA, a server
// certificate for the address 192.0.2.10, a client certificate and a server certificate for
// another name, each signed by the CA, with their keys (EC P-256, fast to make).
#include <cstdlib>
#include <fstream>
#include <string>

namespace vq::test {

struct tlsTestCerts {
    std::string folder;
    std::string ca() const { return folder + "/ca.pem"; }
    std::string serverCert() const { return folder + "/server.pem"; }
    std::string serverKey() const { return folder + "/server.key"; }
    std::string clientCert() const { return folder + "/client.pem"; }
    std::string clientKey() const { return folder + "/client.key"; }
    std::string otherCert() const { return folder + "/other.pem"; }
    std::string otherKey() const { return folder + "/other.key"; }

    // False when the openssl program is missing or failed.
    bool make(const std::string& into) {
        folder = into;
        const std::string q = "'" + folder + "'";
        auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
        auto ext = [&](const std::string& name, const std::string& text) {
            std::ofstream(folder + "/" + name) << text << "\n";
        };
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ext("server.ext", "subjectAltName=IP:192.0.2.10");
        ext("client.ext", "extendedKeyUsage=clientAuth");
        ext("other.ext", "subjectAltName=DNS:other.example");
        if (!run("cd " + q + " && openssl req -x509" + key + "-keyout ca.key -out ca.pem -days 30 -subj /CN=vq-test-ca"
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"))
            return false;
        for (const char* name : {"server", "client", "other"}) {
            const std::string n = name;
            if (!run("cd " + q + " && openssl req" + key + "-keyout " + n + ".key -out " + n + ".csr -subj /CN=vq-" +
                     n + " && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
                     " -extfile " + n + ".ext -out " + n + ".pem"))
                return false;
        }
        return true;
    }
};

} // namespace vq::test
