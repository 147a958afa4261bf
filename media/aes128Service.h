#pragma once
// AES-128 (FIPS-197) with one key schedule for the whole process, for the Milenage functions of
// the SIP stack: set the subscriber key, then encrypt the blocks of one computation.
//
// Each call is atomic. A computation that needs its key to stay in place across several calls
// holds an aes128StaticSession for its duration: other threads' key changes wait until it ends.
#include <cstdint>
#include <mutex>

namespace vq {

// Replaces the process-wide key (16 octets).
void aes128SetStaticKey(const uint8_t* key);
// Encrypts one 16-octet block with the current key (all zero until a key was set).
void aes128EncryptStatic(const uint8_t* input, uint8_t* output);

// Holds the process-wide schedule for the calling thread while it lives.
class aes128StaticSession {
public:
    aes128StaticSession();
    ~aes128StaticSession();
    aes128StaticSession(const aes128StaticSession&) = delete;
    aes128StaticSession& operator=(const aes128StaticSession&) = delete;
};

} // namespace vq
