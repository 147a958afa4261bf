#include "media/aes128Service.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace vq {

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::recursive_mutex& scheduleLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// The process-wide schedule: an AES-128-ECB context, keyed with zeros until a key is set.
EVP_CIPHER_CTX* schedule()
{
    static std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx = [] {
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> made(EVP_CIPHER_CTX_new());
        const uint8_t zero[16] = {};
        if (made && (EVP_EncryptInit_ex(made.get(), EVP_aes_128_ecb(), nullptr, zero, nullptr) != 1 ||
                     EVP_CIPHER_CTX_set_padding(made.get(), 0) != 1))
            made.reset();
        return made;
    }();
    return ctx.get();
}

} // namespace

void aes128SetStaticKey(const uint8_t* key)
{
    if (!key)
        return;
    std::lock_guard<std::recursive_mutex> hold(scheduleLock());
    if (EVP_CIPHER_CTX* ctx = schedule())
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr);
}

void aes128EncryptStatic(const uint8_t* input, uint8_t* output)
{
    if (!input || !output)
        return;
    std::lock_guard<std::recursive_mutex> hold(scheduleLock());
    uint8_t block[16] = {};
    int n = 0;
    EVP_CIPHER_CTX* ctx = schedule();
    if (!ctx || EVP_EncryptUpdate(ctx, block, &n, input, 16) != 1 || n != 16)
        std::memset(block, 0, sizeof(block));
    std::memcpy(output, block, sizeof(block));
}

aes128StaticSession::aes128StaticSession()
{
    scheduleLock().lock();
}

aes128StaticSession::~aes128StaticSession()
{
    scheduleLock().unlock();
}

} // namespace vq
