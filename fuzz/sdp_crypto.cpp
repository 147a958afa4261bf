// Crypto attribute texts of any content go through an SRTP and an SRTCP context; an accepted
// attribute is written back and read again, and must give the same suite, flags and keys.
#include "media/SRTPContext.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    vq::SRTPContext rtcp;
    rtcp.SetRTP(false);
    rtcp.SetIgnoreRemoteForRTCP(false);
    rtcp.ProcessCryptoAttribute(text.c_str(), nullptr, nullptr);

    vq::SRTPContext first;
    if (!first.ProcessCryptoAttribute(text.c_str(), nullptr, nullptr))
        return 0;
    char out[256];
    if (!first.MakeCryptoAttribute(true, out, sizeof(out)))
        abort();
    vq::SRTPContext second;
    if (!second.ProcessCryptoAttribute(out, nullptr, nullptr))
        abort();
    if (second.GetCipher() != first.GetCipher() || second.GetTagLength() != first.GetTagLength() ||
        second.GetEncryption() != first.GetEncryption() ||
        second.GetAuthentication() != first.GetAuthentication() ||
        std::memcmp(second.GetMasterKey(), first.GetMasterKey(), vq::SRTP_MASTER_KEY_LENGTH) != 0 ||
        std::memcmp(second.GetMasterSalt(), first.GetMasterSalt(), vq::SRTP_MASTER_SALT_LENGTH) != 0)
        abort();
    return 0;
}
