// The EVS speech stack, its rate tables and fmtp texts, and the EVS storage file.
#include "media/EVSRTPStack.h"

#include "core/util/safePath.h"
#include "media/RTPData.h"
#include "media/engine/amrBitOrder.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// The position in this table is the rate index used throughout: 0 to 10 are the fixed EVS rates,
// 11 and 12 are 5.9 and 2.8 kbit/s, 13 to 21 the AMR-WB IO rates and 22 the SID. FRAME_BITS must
// keep the same order.
constexpr int RATES[24] = {7200,  8000,  9600,  13200, 16400, 24400, 32000, 48000, 64000, 96000, 128000, 5900,
                           2800,  6600,  8850,  12650, 14250, 15850, 18250, 19850, 23050, 23850,  2400,   -1};
// Size of a 20 ms frame in whole octets: 13200 bit/s gives 264 bits. A -1 marks an index without a
// fixed size, such as 5.9 kbit/s. The AMR-WB IO entries include the 3 request bits of the compact
// format.
constexpr int FRAME_BITS[24] = {144, 160, 192, 264, 328, 488, 640, 960, 1280, 1920, 2560, -1,
                                56,  136, 184, 256, 288, 320, 368, 400, 464,  480,  48,   -1};
constexpr uint8_t IO_COMFORT_NOISE[7] = {0xFF, 0x39, 0xFF, 0xFF, 0xBF, 0xB2, 0x58};
constexpr char STORAGE_MAGIC[] = "#!EVS_MC1.0\n";
// Leaves out the string's closing zero, which is neither written nor compared.
constexpr size_t STORAGE_MAGIC_LENGTH = 12;

// One flag for all stacks in the process. Once set, OnEncode and OnDecode return 0 in each of them
// until some ConfigureCodec call clears it.
std::atomic<bool> evsFailure{false};

bool ioIndex(int index) { return index >= 13 && index <= 21; }

// Class bits of an AMR-WB IO frame: the compact size without the 3 request bits.
int ioClassBits(int index) { return ioIndex(index) ? FRAME_BITS[index] - 3 : 0; }

} // namespace

int evsRateIndex(int bitRate)
{
    for (int i = 22; i >= 0; --i)
        if (RATES[i] == bitRate)
            return i;
    return 21;
}

int evsRateOfIndex(int index) { return index >= 0 && index < 23 ? RATES[index] : -1; }

// Gives the 6-bit ToC code: index 3 becomes 4, index 15 becomes 48 + 2 = 50. Indexes without a
// code of their own, 11 and 12 among them, give 0.
int evsTocCode(int index)
{
    if (index >= 0 && index <= 10)
        return index + 1;
    if (ioIndex(index))
        return 48 + index - 13;
    if (index == EVS_RATE_SID)
        return 12;
    return 0;
}

// In AMR-WB IO mode the code is just the low four bits, so 50 has to be masked to 2 before it is
// passed, giving 15. In EVS mode code 0 gives 11, so index 12 does not survive a round trip
// through evsTocCode.
int evsIndexOfCode(int code, bool amrwbIO)
{
    if (amrwbIO)
        return code >= 0 && code <= 8 ? 13 + code : EVS_RATE_UNSUPPORTED;
    if (code == 0)
        return 11;
    if (code >= 1 && code <= 11)
        return code - 1;
    if (code == 12)
        return EVS_RATE_SID;
    return EVS_RATE_UNSUPPORTED;
}

// The compact AMR-WB IO format has only three bits for the request, so indexes 16 and 19 have no
// value of their own. They share 7, which asks for no rate, with everything outside AMR-WB IO.
int evsCompactCmr(int index)
{
    switch (index) {
    case 13: return 0;
    case 14: return 1;
    case 15: return 2;
    case 17: return 3;
    case 18: return 4;
    case 20: return 5;
    case 21: return 6;
    default: return 7;
    }
}

int evsCmrType(int bandwidth, int index)
{
    if (bandwidth == 0 && index >= 0 && index <= 5)
        return 0;
    if (bandwidth == 1 && index >= 0 && index <= 10)
        return 2;
    if (bandwidth == 2 && index >= 2 && index <= 10)
        return 3;
    if (bandwidth == 3 && index >= 4 && index <= 10)
        return 4;
    if (ioIndex(index))
        return 1;
    return 7;
}

// Types 1 and 2 are both wideband, and so is every type without a bandwidth of its own.
int evsBandwidthOfCmrType(int type)
{
    switch (type) {
    case 0: return 0;
    case 3: return 2;
    case 4: return 3;
    default: return 1;
    }
}

const char* evsBandwidthName(int bandwidth)
{
    static const char* const names[4] = {"nb", "wb", "swb", "fb"};
    return bandwidth >= 0 && bandwidth < 4 ? names[bandwidth] : "fb";
}

int evsBandwidthOfName(const char* name)
{
    // Fullband is not searched for, because it is also the answer for a null or unknown name.
    for (int b = 0; b < 3; ++b)
        if (name != nullptr && strCompareNoCase(name, evsBandwidthName(b)) == 0)
            return b;
    return 3;
}

std::string evsFmtpString(int rateIndex, int bandwidth, bool dtx, bool amrwbIO, bool headerFullOnly, int cmr,
                          bool offer)
{
    // Must stay larger than the longest text: snprintf returns the length it wanted to write, and
    // a sum beyond the buffer would make the remaining size wrap around.
    char text[160];
    int n = std::snprintf(text, sizeof text, "dtx=%d", dtx ? 1 : 0);
    if (amrwbIO) {
        // mode-set counts from the first AMR-WB IO rate: index 15 is written as 2. ProcessSDP adds
        // the 13 back.
        n += std::snprintf(text + n, sizeof text - size_t(n), ";mode-set=%d", rateIndex > 12 ? rateIndex - 13 : rateIndex);
    } else {
        const int rate = evsRateOfIndex(rateIndex);
        // Whole kbit/s values are written without a decimal: 8000 gives "br=8", 13200 gives
        // "br=13.2".
        if (rate % 1000 == 0)
            n += std::snprintf(text + n, sizeof text - size_t(n), ";br=%d", rate / 1000);
        else
            n += std::snprintf(text + n, sizeof text - size_t(n), ";br=%.1f", rate / 1000.0);
        n += std::snprintf(text + n, sizeof text - size_t(n), ";bw=%s", evsBandwidthName(bandwidth));
    }
    // With cmr=1 in EVS mode OnEncode sends header-full payloads, so an offer says so even if the
    // caller did not ask for it.
    const bool hfOnly = headerFullOnly || (offer && cmr == 1 && !amrwbIO);
    std::snprintf(text + n, sizeof text - size_t(n), ";evs-mode-switch=%d;hf-only=%d;cmr=%d", amrwbIO ? 1 : 0,
                  hfOnly ? 1 : 0, cmr);
    return text;
}

// Gives the bytes that follow a ToC byte in the storage file: code 4 is index 3, 264 bits, 33
// bytes; code 50 is index 15, 256 bits, 32 bytes. Zero is a valid answer, while -1 marks a code
// whose size is unknown.
int evsStoredFrameBytes(int tocCode)
{
    if (tocCode == 0)
        return FRAME_BITS[12] / 8; // 2.8 kbit/s
    if (tocCode >= 1 && tocCode <= 12)
        return FRAME_BITS[evsIndexOfCode(tocCode, false)] / 8;
    if (tocCode >= 48 && tocCode <= 56)
        return FRAME_BITS[13 + tocCode - 48] / 8;
    if (tocCode == 14 || tocCode == 15)
        return 0; // frame lost, no data
    return -1;
}

// Accepts one-channel files only. On a broken entry it returns false but leaves the entries read
// so far in frames; a file with just the header gives true and no frames.
bool readEvsStorageFile(const uint8_t* data, size_t length, std::vector<evsStoredFrame>& frames)
{
    frames.clear();
    if (data == nullptr || length < STORAGE_MAGIC_LENGTH + 4 ||
        std::memcmp(data, STORAGE_MAGIC, STORAGE_MAGIC_LENGTH) != 0)
        return false;
    const uint8_t* c = data + STORAGE_MAGIC_LENGTH;
    if (c[0] != 0 || c[1] != 0 || c[2] != 0 || c[3] != 1)
        return false;
    size_t position = STORAGE_MAGIC_LENGTH + 4;
    while (position < length) {
        const int code = data[position];
        const int bytes = evsStoredFrameBytes(code);
        // The subtraction cannot wrap, since position is below length here. An unknown code has to
        // stop the read, because without its size the next entry cannot be found.
        if (bytes < 0 || length - position - 1 < size_t(bytes))
            return false;
        frames.push_back({code, std::vector<uint8_t>(data + position + 1, data + position + 1 + bytes)});
        position += 1 + size_t(bytes);
    }
    return true;
}

// ---- the stack ------------------------------------------------------------------------------

EVSRTPStack::EVSRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int rateIndex,
                         int bandwidth, double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 60), debugLevel,
               interfaceIndex),
      rateIndex(rateIndex)
{
    SetCodecOptions("");
    SetBandwidth(bandwidth);
}

EVSRTPStack::~EVSRTPStack()
{
    // Comes first so that no thread still uses the engine or the storage file when they are
    // released below.
    StopThreadsAndRing();
    if (active && engine)
        engine->Release();
    if (storage != nullptr)
        std::fclose(storage);
}

bool EVSRTPStack::GetFailure() { return evsFailure.load(); }
void EVSRTPStack::SetFailure(bool on) { evsFailure.store(on); }

int EVSRTPStack::GetFrameBits(int index) { return index >= 0 && index < 23 ? FRAME_BITS[index] : -1; }

// Finds the rate index from a frame size in bits; with both set, either mode's sizes count. This
// works because no size occurs twice: 264 is only index 3, 256 only index 15. The SID size of 48
// is common to both modes.
int EVSRTPStack::GetIndexOfSize(int bits, bool both, bool amrwbIO)
{
    if (bits == 48)
        return EVS_RATE_SID;
    if (both || !amrwbIO) {
        if (bits == 56)
            return 12;
        for (int i = 0; i <= 10; ++i)
            if (FRAME_BITS[i] == bits)
                return i;
    }
    if (both || amrwbIO)
        for (int i = 13; i <= 21; ++i)
            if (FRAME_BITS[i] == bits)
                return i;
    return EVS_RATE_UNSUPPORTED;
}

// Bandwidth and sample rate go together: this sets the second from the first, and an index out of
// range is clamped to the nearest end.
void EVSRTPStack::SetBandwidth(int index)
{
    static const uint32_t rates[4] = {8000, 16000, 32000, 48000};
    bandwidth = std::clamp(index, 0, 3);
    SetSampleRate(rates[bandwidth]);
}

void EVSRTPStack::SetBandwidthFromRate()
{
    switch (GetSampleRate()) {
    case 8000: bandwidth = 0; break;
    case 16000: bandwidth = 1; break;
    case 32000: bandwidth = 2; break;
    case 48000: bandwidth = 3; break;
    // Any other sample rate leaves the bandwidth as it was.
    default: break;
    }
}

// An AMR-WB IO index switches that mode on, but an EVS index does not switch it off. The result of
// ConfigureCodec is not returned; a failure shows in the shared flag.
void EVSRTPStack::SetRate(int index)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    rateIndex = index;
    if (ioIndex(index))
        amrwbIO = true;
    if (active)
        ConfigureCodec();
}

bool EVSRTPStack::Activate()
{
    std::unique_lock<std::recursive_mutex> hold(lock);
    // A second Activate without Deactivate first gives back the earlier configuration, so that
    // each Release matches one activation.
    if (active && engine)
        engine->Release();
    active = false;
    if (!engine) {
        Log(this, "%s: codec not available", GetCodecName());
        return false;
    }
    active = true;
    if (!ConfigureCodec()) {
        engine->Release();
        active = false;
        return false;
    }
    // The lock guards the codec state only. It is given up before the base class starts, so that
    // OnEncode and OnDecode do not have to wait for that call to finish.
    hold.unlock();
    return RTPStack::Activate();
}

// The codec is released and active cleared under the lock before the base class stops. A frame
// that still arrives in between finds active false and returns 0.
void EVSRTPStack::Deactivate()
{
    {
        std::lock_guard<std::recursive_mutex> hold(lock);
        if (active && engine)
            engine->Release();
        active = false;
        if (storage != nullptr)
            std::fclose(storage);
        storage = nullptr;
    }
    RTPStack::Deactivate();
}

// Runs on each ConfigureCodec, and "wb" truncates the file, so a rate change while storing begins
// a new recording at the same path. Whenever no file is opened, storage stays null and Store does
// nothing.
void EVSRTPStack::StartStorage()
{
    if (storage != nullptr)
        std::fclose(storage);
    storage = nullptr;
    if (!GetSaveEncoded() || GetEncodedDataPath().empty())
        return;
    std::string path, error;
    if (!resolveSafePath(GetEncodedDataPath(), path, error)) {
        Log(this, "EVS: %s", error.c_str());
        return;
    }
    storage = std::fopen(path.c_str(), "wb");
    if (storage == nullptr)
        return;
    // One channel as a 32-bit big-endian number, the only value readEvsStorageFile accepts.
    static const uint8_t channelCount[4] = {0, 0, 0, 1};
    std::fwrite(STORAGE_MAGIC, 1, STORAGE_MAGIC_LENGTH, storage);
    std::fwrite(channelCount, 1, 4, storage);
}

// An entry has no length field, so length must equal evsStoredFrameBytes(tocCode) or a reader
// loses its place.
void EVSRTPStack::Store(int tocCode, const uint8_t* bytes, int length)
{
    if (storage == nullptr)
        return;
    const uint8_t code = uint8_t(tocCode);
    std::fwrite(&code, 1, 1, storage);
    std::fwrite(bytes, 1, size_t(length), storage);
}

// Rebuilds all engine settings from the members. Needs a non-null engine, which active being true
// implies. Callers that can race with encoding or decoding hold the lock.
bool EVSRTPStack::ConfigureCodec()
{
    StartStorage();
    SetFailure(false);
    decodedFrames = 0;
    settings = EVSEngineSettings{};
    settings.sampleRate = int(GetSampleRate());
    settings.bitRate = evsRateOfIndex(rateIndex);
    settings.dtx = dtx;
    settings.maxBandwidth = bandwidth;
    settings.fecOffset = fecOffset;
    // Channel-aware mode exists only at 13.2 kbit/s and not at an 8 kHz sample rate.
    settings.channelAware = channelAware && settings.bitRate == 13200 && settings.sampleRate != 8000;
    settings.amrwbIO = amrwbIO;
    if (amrwbIO) {
        // AMR-WB IO is wideband by definition, so the configured bandwidth is overridden.
        settings.codecMode = 1;
        settings.maxBandwidth = 1;
    } else {
        switch (settings.bitRate) {
        case 9600:
        case 16400:
        case 24400:
        case 48000:
        case 96000:
        case 128000: settings.codecMode = 2; break;
        // At 13.2 kbit/s the mode depends on channel awareness, so that setting has to be worked
        // out before this switch.
        default: settings.codecMode = settings.channelAware ? 2 : 1; break;
        }
    }
    if (!engine->Configure(settings)) {
        SetFailure(true);
        return false;
    }
    return true;
}

int32_t EVSRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode EVS");
    if (GetFailure()) {
        Log(this, "EVS failure");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (!active || !engine || count <= 0)
        return 0;
    // Samples in 20 ms: 320 at 16 kHz, 960 at 48 kHz. A remainder shorter than a frame is not
    // encoded.
    const int frameLength = int(GetSampleRate()) * 20 / 1000;
    if (frameLength <= 0)
        return 0;
    // Each frame is written once per channel and costs at most its largest size plus a ToC byte.
    // The 16 octets held back leave room for the request byte and padding.
    const int64_t perFrame = int64_t(channels) * (MAX_FRAME_BYTES + 1);
    const int n = int(std::min<int64_t>(count / frameLength, (RTP_ENCODE_CAPACITY - 16) / perFrame));

    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> indexes;
    for (int f = 0; f < n; ++f) {
        // Adjusts a copy for each frame, so the limits below do not alter the stored settings.
        EVSEngineSettings current = settings;
        const bool narrow = settings.sampleRate == 8000 || bandwidth == 0;
        current.channelAware =
            channelAware && fecOffset > 0 && current.bitRate == 13200 && !narrow;
        if (!amrwbIO && current.bitRate == 13200)
            current.codecMode = current.channelAware ? 2 : 1;
        // Narrowband goes no higher than 24.4 kbit/s, so a configured 48000 is encoded as 24400 in
        // mode 2.
        if (!amrwbIO && narrow && current.bitRate > 24400) {
            current.bitRate = 24400;
            current.codecMode = 2;
        }
        uint8_t bits[MAX_FRAME_BYTES + 1] = {};
        const int coded = engine->EncodeFrame(samples + f * frameLength, frameLength, bits, current);
        if (coded < 0) {
            SetFailure(true);
            return 0;
        }
        // Ends the block but keeps the frames already coded, unlike a negative result, which drops
        // everything and sets the failure flag.
        if (coded == 0 || coded > MAX_FRAME_BYTES * 8)
            break;
        // A coded frame too short for even the SID size, with its 3 request bits, is answered with
        // this fixed payload in place of the whole block: 40 coded bits make 43, which is below
        // 48.
        if (amrwbIO && coded + 3 < 48) {
            std::memcpy(out, IO_COMFORT_NOISE, sizeof IO_COMFORT_NOISE);
            return sizeof IO_COMFORT_NOISE;
        }
        // Rounds up to octets so that the size can be looked up. In AMR-WB IO, 253 coded bits plus
        // 3 make 256, index 15; in EVS, 264 bits make 33 octets, index 3.
        const int octets = (coded + (amrwbIO ? 3 : 0) + 7) / 8;
        frames.emplace_back(bits, bits + octets);
        indexes.push_back(GetIndexOfSize(octets * 8, false));
    }
    if (frames.empty())
        return 0;
    Log(this, "OnEncode EVS: %d %d %d %d %d %d", cmr, amrwbIO, compactFormat, n, channels, int(frames.size()));

    amr::bitWriter payload;
    // A compact payload is one frame with no header to describe it, so several frames, several
    // channels or an EVS rate request force the header-full format.
    const bool headerFull = (cmr == 1 && !amrwbIO) || !compactFormat || n > 1 || channels > 1;
    if (headerFull) {
        if (cmr == 1 || amrwbIO) {
            if (amrwbIO && cmr == 0) {
                // A request byte that asks for nothing; evsIndexOfCode rejects its code 15 on the
                // receiving side.
                payload.write(0xFF, 8);
            } else {
                // Top bit set, 3 bits of type, 4 bits of code. Wideband at 13.2 kbit/s is type 2,
                // code 4, so 0xA4; AMR-WB IO at 12.65 is type 1, code 2, so 0x92.
                payload.write(1, 1);
                payload.write(uint32_t(evsCmrType(bandwidth, rateIndex)), 3);
                payload.write(uint32_t(evsTocCode(rateIndex) & (amrwbIO ? 0x0F : 0x3F)), 4);
            }
        }
        const size_t entries = frames.size() * size_t(channels);
        size_t written = 0;
        for (size_t f = 0; f < frames.size(); ++f)
            for (int c = 0; c < channels; ++c) {
                ++written;
                // The top bit is clear to tell a ToC byte from a request byte, and the next bit
                // says that another entry follows. Two frames at 13.2 kbit/s give 0x44, then 0x04.
                payload.write(0, 1);
                payload.write(written < entries ? 1 : 0, 1);
                payload.write(uint32_t(evsTocCode(indexes[f])), 6);
            }
        for (int c = 0; c < channels; ++c)
            for (const std::vector<uint8_t>& frame : frames)
                payload.writeFrom(frame.data(), int(frame.size() * 8));
        // Size protection: a header-full payload never has a compact size.
        while (GetIndexOfSize(int(payload.bitCount()), true) != EVS_RATE_UNSUPPORTED)
            payload.write(0, 8);
    } else if (!amrwbIO) {
        payload.writeFrom(frames[0].data(), int(frames[0].size() * 8));
    } else {
        // The request takes the first three bits, then come d(1) to d(K-1), and d(0) goes last. At
        // 12.65 kbit/s that is 3 + 253 = 256 bits, 32 octets. OnDecode reverses this order, so the
        // two must change together.
        const int k = ioClassBits(indexes[0]);
        payload.write(uint32_t(evsCompactCmr(rateIndex)), 3);
        amr::bitReader d(frames[0].data(), frames[0].size());
        const uint32_t first = d.read(1);
        for (int i = 1; i < k; ++i)
            payload.write(d.read(1), 1);
        payload.write(first, 1);
        payload.align();
    }
    std::memcpy(out, payload.bytes().data(), payload.byteCount());
    return int32_t(payload.byteCount());
}

// Returns the samples written, or -1 after setting the failure flag. The index must have a fixed
// size, since its table entry is handed to the engine as the bit count.
int EVSRTPStack::DecodeOne(const uint8_t* frame, int index, int16_t* out)
{
    const int samples = int(GetSampleRate()) / 50;
    const int bits = ioIndex(index) ? ioClassBits(index) : FRAME_BITS[index];
    if (!engine->DecodeFrame(frame, bits, evsRateOfIndex(index), evsTocCode(index), ioIndex(index), out,
                             samples)) {
        SetFailure(true);
        return -1;
    }
    // Stops counting at 200, so it cannot overflow on a long call.
    if (decodedFrames < 200)
        ++decodedFrames;
    return samples;
}

int32_t EVSRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode EVS");
    if (GetFailure())
        return 0;
    const int length = packet->GetPayloadLength(true);
    const uint8_t* bytes = packet->GetPayload();
    if (length <= 0 || length >= 32768 || bytes == nullptr)
        return 0;
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (!active || !engine)
        return 0;
    const int samplesPerFrame = int(GetSampleRate()) / 50;
    // The number of frames the output buffer can hold; the max avoids dividing by zero when the
    // sample rate is very low.
    const int room = RTP_DECODE_CAPACITY / std::max(1, samplesPerFrame);

    int index = GetIndexOfSize(length * 8, false);
    if (amrwbIO && index == EVS_RATE_UNSUPPORTED)
        index = GetIndexOfSize((length - 1) * 8, false);
    // With AMR-WB IO and the compact format off a payload is header-full whatever its size.
    const bool compact = index != EVS_RATE_UNSUPPORTED && compactFormat;

    if (compact) {
        if ((length * 8 == 56 && (bytes[0] & 0x80) == 0) || (amrwbIO && (length * 8 == 48 || length * 8 == 56)))
            return 0;
        uint8_t frame[MAX_FRAME_BYTES + 1] = {};
        int frameLength = length;
        if (ioIndex(index)) {
            // Drop the request bits, move d(0) from behind d(K-1) back to the front.
            const int k = ioClassBits(index);
            amr::bitReader r(bytes, size_t(length));
            r.read(3);
            amr::bitWriter w;
            uint8_t rest[MAX_FRAME_BYTES + 1] = {};
            r.readInto(rest, k);
            // d(0) lies at bit K-1 of the copied bits. For K = 253 that is bit 252: byte 31,
            // shifted right by 3.
            w.write((rest[(k - 1) / 8] >> (7 - (k - 1) % 8)) & 1, 1);
            w.writeFrom(rest, k - 1);
            w.align();
            // Uses the size of the rate, not of the payload, because the storage reader expects
            // exactly that many bytes for the code.
            frameLength = (FRAME_BITS[index] + 7) / 8;
            std::memcpy(frame, w.bytes().data(), std::min(w.byteCount(), size_t(frameLength)));
        } else {
            std::memcpy(frame, bytes, size_t(length));
        }
        Store(evsTocCode(index), frame, frameLength);
        return std::max(0, DecodeOne(frame, index, out));
    }

    size_t position = 0;
    // A set top bit marks a request byte, since ToC bytes have it clear. The byte is skipped even
    // when the request is not followed.
    if (bytes[0] & 0x80) {
        const int type = (bytes[0] >> 4) & 7;
        const int code = bytes[0] & 0x0F;
        const int requested = evsIndexOfCode(code, type == 1);
        // A request for the rate already in use is ignored, so a sender that repeats it in each
        // packet does not restart the codec and the storage file each time.
        if (enforceRemoteCmr && requested != EVS_RATE_UNSUPPORTED && evsRateOfIndex(requested) > 0 &&
            requested != rateIndex) {
            rateIndex = requested;
            amrwbIO = ioIndex(requested);
            // Set directly and not through SetBandwidth, so the sample rate stays and the room
            // computed above remains valid.
            bandwidth = evsBandwidthOfCmrType(type);
            if (!ConfigureCodec())
                return 0;
        }
        position = 1;
    }
    std::vector<int> entries;
    while (position < size_t(length)) {
        const uint8_t toc = bytes[position];
        if (toc & 0x80)
            break;
        ++position;
        // Depends on the mode after any request has been applied. In AMR-WB IO the mask turns code
        // 50 into 2, as evsIndexOfCode expects.
        const int code = amrwbIO ? (toc & 0x0F) : (toc & 0x3F);
        const int entry = evsIndexOfCode(code, amrwbIO);
        if (entry == EVS_RATE_UNSUPPORTED) {
            Log(this, "Rate Not Supported %d", entry);
            return 0;
        }
        entries.push_back(entry);
        if ((toc & 0x40) == 0)
            break;
    }
    // The entries cover all channels, but only one channel's worth of frames is decoded: 4 entries
    // with 2 channels give 2 frames.
    const int frames = std::min(int(entries.size()) / channels, room);
    int written = 0;
    for (int f = 0; f < frames; ++f) {
        const int bits = GetFrameBits(entries[size_t(f)]);
        // A frame without a size, or one that the payload does not hold whole, ends the packet.
        if (bits <= 0 || size_t(length) - position < size_t(bits / 8))
            break;
        Store(evsTocCode(entries[size_t(f)]), bytes + position, bits / 8);
        const int n = DecodeOne(bytes + position, entries[size_t(f)], out + written);
        // An engine failure discards the samples already decoded from this packet.
        if (n < 0)
            return 0;
        written += n;
        position += size_t(bits / 8);
    }
    return written;
}

bool EVSRTPStack::ProcessSDP(const char* fmtp, const char* encoding)
{
    if (encoding != nullptr) {
        const char* slash = std::strchr(encoding, '/');
        // The channel count follows the second slash, so "EVS/16000/2" gives 2. Without that slash
        // the present count is kept.
        if (slash != nullptr && (slash = std::strchr(slash + 1, '/')) != nullptr)
            SetChannels(fmtpNumber(slash + 1));
    }
    // These values only change members; the engine sees them at the next ConfigureCodec. Both br
    // and mode-set write rateIndex, so the later one applied wins. Compact format also needs a
    // packet time of at most 20 ms, because it carries a single frame.
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        // Rounding matters here: 13.2 times 1000 may fall just beside 13200 in floating point, and
        // evsRateIndex accepts only exact values.
        if (strCompareNoCase(name, "br") == 0)
            rateIndex = evsRateIndex(int(std::lround(std::strtod(value, nullptr) * 1000)));
        else if (strCompareNoCase(name, "dtx") == 0)
            dtx = fmtpNumber(value) != 0;
        else if (strCompareNoCase(name, "cmr") == 0)
            cmr = std::atoi(value);
        else if (strCompareNoCase(name, "evs-mode-switch") == 0)
            amrwbIO = fmtpNumber(value) != 0;
        else if (strCompareNoCase(name, "mode-set") == 0)
            rateIndex = fmtpNumber(value) + 13;
        else if (strCompareNoCase(name, "hf-only") == 0)
            compactFormat = fmtpNumber(value) == 0 && GetPacketTime() <= 20;
        else if (strCompareNoCase(name, "bw") == 0)
            SetBandwidth(evsBandwidthOfName(value));
    });
}

} // namespace vq
