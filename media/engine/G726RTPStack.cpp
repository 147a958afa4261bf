// The G.726 speech stack: spandsp's ADPCM coder makes one code word per sample; the stack packs
// the code words itself.
#include "media/G726RTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g726.h>
}

namespace vq {

namespace {

int bitRateOf(int rateIndex) { return (rateIndex >= 0 && rateIndex <= 3) ? 16000 + 8000 * rateIndex : 0; }

// Code words of the current call, one per sample (reused between calls of one thread).
std::vector<uint8_t>& codeBuffer(size_t size)
{
    thread_local std::vector<uint8_t> codes;
    if (codes.size() < size)
        codes.resize(size);
    return codes;
}

} // namespace

G726RTPStack::G726RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int rateIndex,
                           double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 40), debugLevel,
               interfaceIndex),
      rateIndex(rateIndex)
{
}

G726RTPStack::~G726RTPStack()
{
    StopThreadsAndRing();
    Release();
}

int G726RTPStack::BytesPerGroup(int rateIndex) { return bitRateOf(rateIndex) / 8000; }

int G726RTPStack::PackCodes(const uint8_t* codes, uint8_t* payload, int rateIndex, int count, bool aal2)
{
    const int bits = BytesPerGroup(rateIndex);
    if (bits == 0 || count <= 0)
        return 0;
    const uint32_t mask = (1u << bits) - 1;
    const int groups = (count + 7) / 8;
    int written = 0;
    for (int g = 0; g < groups; ++g) {
        uint32_t acc = 0;
        int held = 0;
        for (int k = 0; k < 8; ++k) {
            const int i = g * 8 + k;
            const uint32_t code = i < count ? codes[i] & mask : 0;
            if (aal2) {
                acc = (acc << bits) | code;
                held += bits;
                while (held >= 8) {
                    held -= 8;
                    payload[written++] = uint8_t(acc >> held);
                }
            } else {
                acc |= code << held;
                held += bits;
                while (held >= 8) {
                    payload[written++] = uint8_t(acc);
                    acc >>= 8;
                    held -= 8;
                }
            }
        }
    }
    return written;
}

void G726RTPStack::UnpackCodes(const uint8_t* payload, uint8_t* codes, int rateIndex, int length, bool aal2)
{
    const int bits = BytesPerGroup(rateIndex);
    if (bits == 0 || length <= 0)
        return;
    const uint32_t mask = (1u << bits) - 1;
    for (int start = 0, g = 0; start < length; start += bits, ++g) {
        uint64_t acc = 0;
        for (int b = 0; b < bits; ++b) {
            const uint64_t byte = start + b < length ? payload[start + b] : 0;
            acc |= aal2 ? byte << (8 * (bits - 1 - b)) : byte << (8 * b);
        }
        for (int k = 0; k < 8; ++k)
            codes[g * 8 + k] = aal2 ? uint8_t((acc >> (bits * (7 - k))) & mask) : uint8_t((acc >> (bits * k)) & mask);
    }
}

void G726RTPStack::Release()
{
    if (encoder != nullptr)
        g726_free(encoder);
    if (decoder != nullptr)
        g726_free(decoder);
    encoder = nullptr;
    decoder = nullptr;
    bitsPerCode = 0;
}

bool G726RTPStack::MakeCoders()
{
    Release();
    const int bitRate = bitRateOf(rateIndex);
    if (bitRate != 0) {
        encoder = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
        decoder = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
        if (encoder == nullptr || decoder == nullptr) {
            Release();
            return false;
        }
        bitsPerCode = bitRate / 8000;
    }
    return true;
}

bool G726RTPStack::Activate()
{
    {
        std::lock_guard hold(coderLock);
        coding = MakeCoders();
        if (!coding)
            return false;
    }
    return RTPStack::Activate();
}

void G726RTPStack::Deactivate()
{
    {
        std::lock_guard hold(coderLock);
        coding = false;
        Release();
    }
    RTPStack::Deactivate();
}

void G726RTPStack::SetCompressionRate(int index)
{
    std::lock_guard hold(coderLock);
    if (index == rateIndex)
        return;
    rateIndex = index;
    if (coding) {
        Log(this, "G726: coder rebuilt at rate index %d", index);
        MakeCoders();
    }
}

int G726RTPStack::GetCompressionRate() const
{
    std::lock_guard hold(coderLock);
    return rateIndex;
}

int32_t G726RTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode G726");
    int outLength = 0;
    if (count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    std::lock_guard hold(coderLock);
    if (encoder == nullptr || BytesPerGroup(rateIndex) == 0)
        return 0;
    for (int i = 0; i < count; ++i)
        samples[i] = int16_t(samples[i] * 2 / 3);
    std::vector<uint8_t>& codes = codeBuffer(size_t(count));
    g726_encode(encoder, codes.data(), samples, count);
    return PackCodes(codes.data(), out, rateIndex, count, aal2);
}

int32_t G726RTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode G726");
    const int length = packet->GetPayloadLength(true);
    std::lock_guard hold(coderLock);
    const int groupBytes = BytesPerGroup(rateIndex);
    if (decoder == nullptr || groupBytes == 0 || length <= 0)
        return 0;
    const int64_t wanted = int64_t(length) * 8 / bitsPerCode;
    if (wanted >= 32768)
        return 0;
    const int groups = (length + groupBytes - 1) / groupBytes;
    std::vector<uint8_t>& codes = codeBuffer(size_t(groups) * 8);
    UnpackCodes(packet->GetPayload(), codes.data(), rateIndex, length, aal2);
    const int count = int(std::min<int64_t>(wanted, int64_t(groups) * 8));
    return g726_decode(decoder, out, codes.data(), count);
}

} // namespace vq
