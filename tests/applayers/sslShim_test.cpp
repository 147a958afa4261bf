// The older framework's OpenSSL forwarders: a whole handshake and exchange between two sessions
// over memory channels made through them alone, whatever module handle is passed.
#include "applayers/tlsTestCerts.h"
#include "framework/sslShim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vq::test {
namespace {

class sslShim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vq-shim-certs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        if (!certs.make(pattern)) certs.folder.clear();
    }
    static void TearDownTestSuite() {
        if (!certs.folder.empty()) std::system(("rm -rf '" + certs.folder + "'").c_str());
    }
    void SetUp() override {
        if (certs.folder.empty()) GTEST_SKIP() << "the openssl program could not make the test certificates";
    }
    static tlsTestCerts certs;
};

tlsTestCerts sslShim::certs;

int acceptAll(X509_STORE_CTX*, void*) {
    return 1;
}

// Moves what one session wrote to the other's read channel; the bytes moved.
int shuttle(BIO* from, BIO* to, void* h) {
    char buffer[16384];
    int moved = 0;
    for (int n; (n = sslShim_BIO_read(from, buffer, sizeof buffer, h)) > 0; moved += n)
        EXPECT_EQ(sslShim_BIO_write(to, buffer, n, h), n);
    return moved;
}

TEST_F(sslShim, aHandshakeAndExchangeRunThroughTheForwardersWithAnyModuleHandle) {
    int somewhere = 0;
    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&somewhere), reinterpret_cast<void*>(1)}) {
        SCOPED_TRACE(h ? "a handle" : "no handle");
        EXPECT_EQ(sslShim_SSL_library_init(h), 1);
        EXPECT_EQ(sslShim_SSL_load_error_strings(h), 1);
        EXPECT_EQ(sslShim_OpenSSL_add_all_algorithms(h), 1);
        for (auto method : {sslShim_TLSv1_method, sslShim_TLSv1_1_method, sslShim_DTLSv1_method,
                            sslShim_DTLSv1_2_method, sslShim_TLS_client_method, sslShim_TLS_server_method})
            EXPECT_NE(method(h), nullptr);

        SSL_CTX* serverContext = sslShim_SSL_CTX_new(sslShim_TLSv1_2_method(h), h);
        SSL_CTX* clientContext = sslShim_SSL_CTX_new(sslShim_SSLv23_method(h), h);
        ASSERT_TRUE(serverContext && clientContext);
        EXPECT_EQ(sslShim_SSL_CTX_set_mode(serverContext, SSL_MODE_AUTO_RETRY, h) & SSL_MODE_AUTO_RETRY,
                  SSL_MODE_AUTO_RETRY);
        EXPECT_EQ(sslShim_SSL_CTX_use_PrivateKey_file(serverContext, certs.serverKey().c_str(), SSL_FILETYPE_PEM, h),
                  1);
        EXPECT_EQ(sslShim_SSL_CTX_use_certificate_chain_file(serverContext, certs.serverCert().c_str(), h), 1);
        EXPECT_EQ(sslShim_SSL_CTX_check_private_key(serverContext, h), 1);
        sslShim_SSL_CTX_set_cert_verify_callback(clientContext, acceptAll, nullptr, h);
        sslShim_SSL_CTX_set_verify(clientContext, SSL_VERIFY_PEER, nullptr, h);

        SSL* server = sslShim_SSL_new(serverContext, h);
        SSL* client = sslShim_SSL_new(clientContext, h);
        BIO* toServer = sslShim_BIO_new(sslShim_BIO_s_mem(h), h);
        BIO* fromServer = sslShim_BIO_new(sslShim_BIO_s_mem(h), h);
        BIO* toClient = sslShim_BIO_new(sslShim_BIO_s_mem(h), h);
        BIO* fromClient = sslShim_BIO_new(sslShim_BIO_s_mem(h), h);
        for (BIO* b : {toServer, fromServer, toClient, fromClient}) sslShim_BIO_set_nbio(b, 1, h);
        sslShim_SSL_set_bio(server, toServer, fromServer, h);
        sslShim_SSL_set_bio(client, toClient, fromClient, h);
        sslShim_SSL_set_accept_state(server, h);
        sslShim_SSL_set_connect_state(client, h);
        const unsigned char id[4] = {1, 0, 0, 0};
        EXPECT_EQ(sslShim_SSL_set_session_id_context(server, id, sizeof id, h), 1);

        for (int round = 0; round < 10; ++round) {
            sslShim_SSL_do_handshake(client, h);
            sslShim_SSL_do_handshake(server, h);
            if (shuttle(fromClient, toServer, h) + shuttle(fromServer, toClient, h) == 0) break;
        }
        EXPECT_TRUE(sslShim_SSL_is_init_finished(client, h));
        EXPECT_TRUE(sslShim_SSL_is_init_finished(server, h));

        EXPECT_EQ(sslShim_SSL_write(client, "ping", 4, h), 4);
        shuttle(fromClient, toServer, h);
        char text[8] = {};
        EXPECT_EQ(sslShim_SSL_read(server, text, sizeof text, h), 4);
        EXPECT_EQ(std::string(text), "ping");
        EXPECT_EQ(sslShim_SSL_pending(server, h), 0);
        EXPECT_EQ(sslShim_SSL_get_error(server, sslShim_SSL_read(server, text, sizeof text, h), h),
                  SSL_ERROR_WANT_READ);

        char description[128] = {};
        ASSERT_NE(sslShim_SSL_get_current_cipher(client, h), nullptr);
        EXPECT_NE(sslShim_SSL_CIPHER_description(sslShim_SSL_get_current_cipher(client, h), description,
                                                 sizeof description, h),
                  nullptr);
        EXPECT_NE(std::string(description).find("TLSv1.2"), std::string::npos) << description;
        X509* peer = sslShim_SSL_get_peer_certificate(client, h);
        ASSERT_NE(peer, nullptr);
        char name[256] = {};
        sslShim_X509_NAME_oneline(sslShim_X509_get_subject_name(peer, h), name, sizeof name, h);
        EXPECT_EQ(std::string(name), "/CN=vq-server");
        sslShim_X509_NAME_oneline(sslShim_X509_get_issuer_name(peer, h), name, sizeof name, h);
        EXPECT_EQ(std::string(name), "/CN=vq-test-ca");
        sslShim_X509_free(peer, h);

        sslShim_SSL_shutdown(client, h);
        sslShim_SSL_free(client, h);
        sslShim_SSL_free(server, h);
        sslShim_SSL_CTX_free(clientContext, h);
        sslShim_SSL_CTX_free(serverContext, h);
    }
}

} // namespace
} // namespace vq::test
