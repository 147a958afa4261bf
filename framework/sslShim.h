#pragma once
// The forwarders through which the older framework's TLS code reaches OpenSSL: one function per
// OpenSSL operation, named sslShim_ and the operation's name, taking the operation's own
// arguments and then the handle of the module the operation was once looked up in. The handle is
// not used (the program links OpenSSL); each forwarder passes the other arguments on unchanged
// and returns OpenSSL's result. Where the operation became a macro or another call, the
// forwarder makes that call with the fixed values it stood for.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>

extern "C" {

int sslShim_SSL_library_init(void* module);
int sslShim_OpenSSL_add_all_algorithms(void* module);
int sslShim_OpenSSL_add_all_ciphers(void* module);
int sslShim_OpenSSL_add_all_digests(void* module);
int sslShim_SSL_load_error_strings(void* module);
int sslShim_SSL_accept(SSL* ssl, void* module);
void sslShim_SSL_set_connect_state(SSL* ssl, void* module);
int sslShim_BIO_read(BIO* bio, void* data, int length, void* module);
int sslShim_BIO_write(BIO* bio, const void* data, int length, void* module);
void sslShim_SSL_set_accept_state(SSL* ssl, void* module);
int sslShim_SSL_do_handshake(SSL* ssl, void* module);
int sslShim_SSL_is_init_finished(const SSL* ssl, void* module);
void sslShim_SSL_set_verify(SSL* ssl, int mode, SSL_verify_cb callback, void* module);
long sslShim_BIO_set_nbio(BIO* bio, long value, void* module);
int sslShim_SSL_CTX_use_certificate_file(SSL_CTX* context, const char* file, int type, void* module);
uint64_t sslShim_SSL_CTX_set_options(SSL_CTX* context, uint64_t options, void* module);
int sslShim_SSL_CTX_set_session_id_context(SSL_CTX* context, const unsigned char* id, unsigned int length,
                                           void* module);
int sslShim_SSL_get_error(const SSL* ssl, int result, void* module);
const SSL_CIPHER* sslShim_SSL_get_current_cipher(const SSL* ssl, void* module);
int sslShim_SSL_read(SSL* ssl, void* buffer, int length, void* module);
int sslShim_SSL_write(SSL* ssl, const void* buffer, int length, void* module);
SSL_CTX* sslShim_SSL_CTX_new(const SSL_METHOD* method, void* module);
int sslShim_SSL_CTX_use_certificate(SSL_CTX* context, X509* certificate, void* module);
int sslShim_SSL_CTX_use_PrivateKey_file(SSL_CTX* context, const char* file, int type, void* module);
int sslShim_SSL_CTX_use_certificate_chain_file(SSL_CTX* context, const char* file, void* module);
const SSL_METHOD* sslShim_TLSv1_method(void* module);
const SSL_METHOD* sslShim_DTLSv1_method(void* module);
const SSL_METHOD* sslShim_DTLSv1_2_method(void* module);
const SSL_METHOD* sslShim_SSLv23_method(void* module);
const SSL_METHOD* sslShim_TLS_client_method(void* module);
const SSL_METHOD* sslShim_TLS_server_method(void* module);
const SSL_METHOD* sslShim_TLSv1_1_method(void* module);
const SSL_METHOD* sslShim_TLSv1_2_method(void* module);
int sslShim_SSL_CTX_check_private_key(const SSL_CTX* context, void* module);
SSL* sslShim_SSL_new(SSL_CTX* context, void* module);
int sslShim_SSL_connect(SSL* ssl, void* module);
int sslShim_SSL_set_fd(SSL* ssl, int fd, void* module);
void sslShim_SSL_set_bio(SSL* ssl, BIO* readBio, BIO* writeBio, void* module);
char* sslShim_SSL_CIPHER_description(const SSL_CIPHER* cipher, char* buffer, int size, void* module);
int sslShim_SSL_shutdown(SSL* ssl, void* module);
void sslShim_SSL_free(SSL* ssl, void* module);
void sslShim_SSL_CTX_free(SSL_CTX* context, void* module);
long sslShim_SSL_CTX_set_mode(SSL_CTX* context, long mode, void* module);
int sslShim_SSL_pending(const SSL* ssl, void* module);
X509* sslShim_SSL_get_peer_certificate(const SSL* ssl, void* module);
X509_NAME* sslShim_X509_get_subject_name(const X509* certificate, void* module);
X509_NAME* sslShim_X509_get_issuer_name(const X509* certificate, void* module);
char* sslShim_X509_NAME_oneline(const X509_NAME* name, char* buffer, int size, void* module);
void sslShim_X509_free(X509* certificate, void* module);
void sslShim_SSL_CTX_set_verify(SSL_CTX* context, int mode, SSL_verify_cb callback, void* module);
void sslShim_SSL_CTX_set_cert_verify_callback(SSL_CTX* context, int (*callback)(X509_STORE_CTX*, void*), void* argument,
                                              void* module);
X509* sslShim_X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* store, void* module);
BIO* sslShim_BIO_new(const BIO_METHOD* method, void* module);
const BIO_METHOD* sslShim_BIO_s_mem(void* module);
int sslShim_SSL_set_session_id_context(SSL* ssl, const unsigned char* id, unsigned int length, void* module);

} // extern "C"
