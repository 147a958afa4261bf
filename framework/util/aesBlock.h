#pragma once
// AES block cipher (FIPS-197) on single 16-byte blocks, for 128-, 192- and 256-bit keys.
#include <cstdint>
#include <memory>

namespace vq {

// Prepared encryption and decryption round keys of one key.
class aesKeySchedule
{
public:
    aesKeySchedule();
    ~aesKeySchedule();
    aesKeySchedule(const aesKeySchedule&) = delete;
    aesKeySchedule& operator=(const aesKeySchedule&) = delete;

    bool prepared() const { return prepared_; }

private:
    friend int aesSetKey(aesKeySchedule&, const uint8_t*, int);
    friend void aesEncryptBlock(const aesKeySchedule&, const uint8_t*, uint8_t*);
    friend void aesDecryptBlock(const aesKeySchedule&, const uint8_t*, uint8_t*);
    struct Contexts;
    std::unique_ptr<Contexts> ctx_;
    bool prepared_ = false;
};

// Prepares the schedule for a key of 128, 192 or 256 bits and returns 0; any other length
// returns 1 and leaves the schedule unprepared.
int aesSetKey(aesKeySchedule& schedule, const uint8_t* key, int bits);
// One block each; an unprepared schedule yields 16 zero bytes.
void aesEncryptBlock(const aesKeySchedule& schedule, const uint8_t* in, uint8_t* out);
void aesDecryptBlock(const aesKeySchedule& schedule, const uint8_t* in, uint8_t* out);

} // namespace vq
