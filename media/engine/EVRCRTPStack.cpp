// The EVRC and EVRC-B speech stack and its four payload layouts.
#include "media/EVRCRTPStack.h"

#include "media/RTPData.h"
#include "media/engine/amrBitOrder.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace vq {

namespace {

// Sizes the encoder's output buffer in bytes and also caps the sample count offered to the
// decoder.
constexpr int LIBRARY_CAPACITY = 4096;

// Library frames start with a rate byte, so each length is one more than DataBytes of the rate: 23
// is 1 + 22, 11 is 1 + 10. Rate 2 has no entry, because EVRC has no quarter rate.
int rateOfLibraryFrame(int length)
{
    switch (length) {
    case 23: return 4;
    case 11: return 3;
    case 3: return 1;
    case 1: return 0;
    default: return -1;
    }
}

// A payload of one of these sizes, in the header-free reading, is one frame: its rate code.
int rateOfSingleFrame(int length)
{
    // A size of 24 is a 22-byte frame behind two extra bytes, which OnDecode steps over. Size 2 is
    // missing because OnDecode answers it before asking here.
    switch (length) {
    case 24:
    case 22: return 4;
    case 10: return 3;
    case 5: return 2;
    case 0: return 0;
    default: return -1;
    }
}

} // namespace

// Gives the speech bytes of a rate code without any rate byte. The -1 for other codes doubles as
// the validity test for rates read from a payload, so check it before converting the result to an
// unsigned size.
int EVRCRTPStack::DataBytes(int rate)
{
    static const int bytes[5] = {0, 2, 5, 10, 22};
    return rate >= 0 && rate <= 4 ? bytes[rate] : -1;
}

EVRCRTPStack::EVRCRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                           int payloadType, double ptime, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 100), debugLevel,
               interfaceIndex)
{
    OpenHandles();
}

EVRCRTPStack::~EVRCRTPStack()
{
    // Has to come before the closes below: a thread still running could otherwise use a handle
    // that is already closed.
    StopThreadsAndRing();
    if (encoder != nullptr)
        codecLibClose(encoder, 0);
    if (decoder != nullptr)
        codecLibClose(decoder, 0);
    if (frameDecoderStarted)
        frameDecoder->Stop();
}

// Can be called repeatedly, since it opens only the handles that are still null. The constructor
// calls it, and Activate calls it again to retry what failed.
void EVRCRTPStack::OpenHandles()
{
    // A failed open can still leave a handle behind. It is closed and set to null, so that
    // everywhere else a non-null handle means a usable one.
    if (encoder == nullptr && codecLibOpen(&encoder, CODEC_SLOT, 0, 0) != 0 && encoder != nullptr) {
        codecLibClose(encoder, 0);
        encoder = nullptr;
    }
    if (decoder == nullptr && codecLibOpen(&decoder, CODEC_SLOT, 1, 0) != 0 && decoder != nullptr) {
        codecLibClose(decoder, 0);
        decoder = nullptr;
    }
}

bool EVRCRTPStack::Activate()
{
    if (!evrcbMode)
        OpenHandles();
    // Without slot 7, EVRC is received through the attached decoder, started once.
    if (!evrcbMode && (encoder == nullptr || decoder == nullptr) && frameDecoder && !frameDecoderStarted)
        frameDecoderStarted = frameDecoder->Start(0, false);
    // For EVRC a started frame decoder is enough to activate, even with no encoder. EncodeFrame
    // then returns -1 and OnEncode produces no payload, while receiving works.
    const bool coder = evrcbMode ? evrcb != nullptr
                                 : (encoder != nullptr && decoder != nullptr) || frameDecoderStarted;
    if (!coder) {
        Log(this, "%s: codec not available", GetCodecName());
        return false;
    }
    // Forget any interleave group left from an earlier run; a length of -1 means that no group is
    // open. The held flags need no reset here, because Deinterleave clears them when it opens a
    // group.
    groupLength = -1;
    groupIndex = -1;
    groupFrames = 0;
    groupPlayed = 0;
    return RTPStack::Activate();
}

// Picks the payload layout from the encoding name up to the slash, so "EVRC0/8000" matches "evrc0"
// whatever its case. An unknown name leaves the flags as they were, and the result is true either
// way.
bool EVRCRTPStack::ProcessSDP(const char* encoding, const char* fmtp)
{
    const std::string received = encoding != nullptr ? encoding : "";
    const std::string name = received.substr(0, received.find('/'));
    Log(this, "EVRC ProcessSDP: %s(%s) %s", received.c_str(), name.c_str(), fmtp != nullptr ? fmtp : "");
    struct variant {
        const char* name;
        bool headerFree, rfc3558, rfc4788, evrcb;
    };
    // The 0 variants set both headerFree and rfc3558: a lone frame travels bare, while several
    // frames still get the interleaving header.
    static const variant variants[] = {{"evrc", false, true, false, false},  {"evrc0", true, true, false, false},
                                       {"evrc1", false, false, true, false}, {"evrcb", false, true, false, true},
                                       {"evrcb0", true, true, false, true},  {"evrcb1", false, false, true, true}};
    for (const variant& v : variants) {
        if (strCompareNoCase(name.c_str(), v.name) != 0)
            continue;
        headerFree = v.headerFree;
        rfc3558 = v.rfc3558;
        rfc4788 = v.rfc4788;
        evrcbMode = v.evrcb;
        if (headerFree && !evrcbMode)
            SetPacketTime(20);
    }
    if (fmtp != nullptr) {
        std::string lower = fmtp;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // This can add rfc3558 to a variant that already has rfc4788. The latter still wins,
        // because OnEncode and OnDecode both test it first.
        if (lower.find("maxinterleave") != std::string::npos)
            rfc3558 = true;
    }
    Log(this, "EVRC ProcessSDP: %d %d %d %d", headerFree, rfc3558, rfc4788, evrcbMode);
    return true;
}

// Encodes one frame and returns its rate code, or -1 on failure. On success data holds exactly
// DataBytes(rate) bytes with no rate byte, which is the amount OnEncode copies.
int EVRCRTPStack::EncodeFrame(const int16_t* samples, uint8_t* data)
{
    if (evrcbMode) {
        if (!evrcb)
            return -1;
        int rate = 4;
        const int n = evrcb->Encode(samples, data, rate);
        return n == DataBytes(rate) ? rate : -1;
    }
    if (encoder == nullptr)
        return -1;
    CodecLibOptions options;
    codecLibQuery(encoder, CODEC_SLOT, 0, nullptr, &options, 0);
    uint8_t frame[LIBRARY_CAPACITY];
    // Both values go in as limits; length comes back as the size of the coded frame.
    int count = FRAME_SAMPLES;
    int length = LIBRARY_CAPACITY;
    if (codecLibEncode(encoder, samples, &count, frame, &length, &options, 4) != 0)
        return -1;
    const int rate = rateOfLibraryFrame(length);
    // The leading rate byte must agree with the length, so an 11-byte frame has to start with 3.
    // The byte is then dropped, since each payload layout states the rate in its own way.
    if (rate < 0 || frame[0] != rate)
        return -1;
    std::memcpy(data, frame + 1, size_t(length - 1));
    return rate;
}

int32_t EVRCRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode EVRC");
    if (samples == nullptr || count <= 0)
        return 0;
    // 23 octets at most per frame: whatever the block, the payload stays inside the buffer.
    const int frames = std::min(count / FRAME_SAMPLES, (RTP_ENCODE_CAPACITY - 64) / 23);
    std::vector<int> rates;
    std::vector<uint8_t> area;
    for (int f = 0; f < frames; ++f) {
        uint8_t data[32] = {};
        const int rate = EncodeFrame(samples + f * FRAME_SAMPLES, data);
        if (rate < 0)
            return 0;
        // This layout has no field for a rate, so one frame below full rate gives up the whole
        // packet.
        if (rfc4788 && rate != 4)
            return 0;
        rates.push_back(rate);
        // Counts low-rate frames in a row and carries over between calls; a frame of rate 2 or
        // more sets it back to 0.
        lowRateRun = rate <= 1 ? lowRateRun + 1 : 0;
        // In the rate-byte bundle only the middle frames get their rate here. The first one's goes
        // into the header below, and the last has none because the receiver infers it from the
        // bytes left. Three frames become rate, data, rate, data, data.
        if (!rfc3558 && !rfc4788 && f > 0 && f < frames - 1)
            area.push_back(uint8_t(rate));
        area.insert(area.end(), data, data + DataBytes(rate));
    }
    if (rates.empty())
        return 0;

    amr::bitWriter header;
    const int n = int(rates.size());
    if (rfc4788) {
        // no header
    } else if (rfc3558 && !(headerFree && n <= 1)) {
        // Sixteen fixed bits: reserved, interleave length 0, index 0, the mode request and the
        // frame count. A 4-bit rate per frame follows, padded to an octet, so three frames take 16
        // + 12 = 28 bits, or 4 octets.
        header.write(0, 2);
        header.write(0, 3);
        header.write(0, 3);
        header.write(uint32_t(requestMode & 7), 3);
        // The count field normally holds one less than the number of frames, and the number itself
        // when countSameAsToc is set. OnDecode reads it under the same flag.
        header.write(uint32_t((countSameAsToc ? n : n - 1) & 31), 5);
        for (int r : rates)
            header.write(uint32_t(r), 4);
        header.align();
    } else if (!rfc3558 && n > 1) {
        header.write(uint32_t(rates[0]), 8);
    }
    if (header.byteCount() > 0)
        std::memcpy(out, header.bytes().data(), header.byteCount());
    if (!area.empty())
        std::memcpy(out + header.byteCount(), area.data(), area.size());
    // Suppresses the packet once two or more low-rate frames in a row end it. With one frame per
    // packet, the first is sent and the following ones are not, until a higher rate resets the
    // run.
    if (lowRateRun > 1)
        return 0;
    return int32_t(header.byteCount() + area.size());
}

// Decodes one frame and returns the samples written, or 0 when there is no room for a whole frame
// or no decoder. Callers add the result to their write position, so it must stay within 0 and
// FRAME_SAMPLES.
int EVRCRTPStack::DecodeFrame(int rate, const uint8_t* data, int16_t* out, int room)
{
    if (room < FRAME_SAMPLES)
        return 0;
    if (evrcbMode)
        return evrcb ? std::clamp(evrcb->Decode(data, DataBytes(rate), out), 0, FRAME_SAMPLES) : 0;
    if ((decoder == nullptr && !frameDecoderStarted) || rate == 2)
        return 0; // no quarter rate in EVRC
    // Puts the rate byte back in front of the data, undoing what EncodeFrame stripped.
    uint8_t frame[32] = {uint8_t(rate)};
    if (DataBytes(rate) > 0)
        std::memcpy(frame + 1, data, size_t(DataBytes(rate)));
    if (frameDecoderStarted) {
        frameDecoder->DecodeFrame(frame, 1 + DataBytes(rate), out, FRAME_SAMPLES);
        return FRAME_SAMPLES;
    }
    CodecLibOptions options;
    codecLibQuery(decoder, CODEC_SLOT, 1, nullptr, &options, 0);
    options.postFilter = 1;
    int size = 1 + DataBytes(rate);
    int written = std::min(room, LIBRARY_CAPACITY);
    codecLibDecode(decoder, frame, &size, out, &written, &options, 0);
    return std::clamp(written, 0, FRAME_SAMPLES);
}

// Slots hold the group in playing order. With length 2 and count 2, packet 0 fills slots 0 and 3,
// packet 1 slots 1 and 4, packet 2 slots 2 and 5. The caller must have checked that index <=
// length <= MAX_INTERLEAVE and that count is within 1 and MAX_FRAMES, or the slot numbers leave
// the array.
int EVRCRTPStack::Deinterleave(int length, int index, int count,
                               const std::vector<std::pair<int, const uint8_t*>>& frames, int16_t* out, int room)
{
    // The open group's latest packet again: a duplicate.
    if (groupLength >= 0 && length == groupLength && count == groupFrames && index == groupIndex)
        return 0;
    int written = 0;
    // A packet that does not follow the open group's latest one (another length or frame count,
    // an index not above the last) begins another group: the open one is played out first, the
    // frames of its lost packets as erasures.
    if (groupLength >= 0 && (length != groupLength || index <= groupIndex || count != groupFrames))
        written += PlayGroup(true, out, room);
    // An open group has a length of at least 1, so it has already been played out above before
    // these frames are decoded.
    if (length == 0) {
        // Bundled: the frames in the order they came.
        for (const auto& [rate, data] : frames)
            written += DecodeFrame(rate, data, out + written, room - written);
        return written;
    }
    if (groupLength < 0) {
        groupLength = length;
        groupFrames = count;
        groupPlayed = 0;
        for (groupFrame& f : group)
            f.held = false;
    }
    groupIndex = index;
    // index + k(L + 1) stays below (L + 1) N: within the group's frames.
    for (size_t k = 0; k < frames.size(); ++k) {
        groupFrame& f = group[size_t(index) + k * size_t(length + 1)];
        f.held = true;
        f.rate = uint8_t(frames[k].first);
        // The bytes are copied because the pointers lead into the current packet, while the slot
        // may be played only when a later packet arrives.
        std::memcpy(f.data, frames[k].second, size_t(DataBytes(frames[k].first)));
    }
    // The last index of the group closes it.
    return written + PlayGroup(index == length, out + written, room - written);
}

// Plays slots in order from groupPlayed. Without all it stops at the first gap, which a later
// packet may fill; with all it runs to the end and closes the group.
int EVRCRTPStack::PlayGroup(bool all, int16_t* out, int room)
{
    static const uint8_t blank[22] = {};
    int written = 0;
    const int total = (groupLength + 1) * groupFrames;
    while (groupPlayed < total) {
        groupFrame& f = group[size_t(groupPlayed)];
        if (!f.held && !all)
            break;
        // A frame never received is played as a blank frame, which the decoder conceals.
        written += DecodeFrame(f.held ? f.rate : 0, f.held ? f.data : blank, out + written, room - written);
        f.held = false;
        // Advances even when DecodeFrame had no room and returned 0, so the loop ends in any case.
        ++groupPlayed;
    }
    if (groupPlayed >= total) {
        groupLength = -1;
        groupIndex = -1;
        groupFrames = 0;
        groupPlayed = 0;
    }
    return written;
}

// The layouts are tried in a fixed order: RFC 4788, a single bare frame, the RFC 3558 header, then
// the rate-byte bundle. The size test for a bare frame must precede the header parse, or speech
// bytes would be read as a header.
int32_t EVRCRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode EVRC");
    const int length = packet->GetPayloadLength(true);
    const uint8_t* bytes = packet->GetPayload();
    if (length < 0 || length >= 32768 || (length > 0 && bytes == nullptr))
        return 0;
    // Answered with one frame of silence in every layout, without touching the decoder.
    if (length == 2) {
        std::fill(out, out + FRAME_SAMPLES, 0);
        return FRAME_SAMPLES;
    }
    int written = 0;
    auto decode = [&](int rate, const uint8_t* data) {
        written += DecodeFrame(rate, data, out + written, RTP_DECODE_CAPACITY - written);
    };

    if (rfc4788) {
        // The total size decides the frame size: 20 bytes are two frames of 10 at rate 3, 44 bytes
        // two frames of 22 at rate 4.
        const int frameBytes = length % 10 == 0 ? 10 : 22;
        const int frames = framesThatFit(this, (length + frameBytes - 1) / frameBytes, FRAME_SAMPLES);
        for (int f = 0; f < frames; ++f) {
            // The count above rounds up, so the last frame may be short; its missing bytes stay
            // zero. Of 25 bytes, the second frame gets 3.
            uint8_t frame[22] = {};
            std::memcpy(frame, bytes + f * frameBytes, size_t(std::min(frameBytes, length - f * frameBytes)));
            decode(frameBytes == 10 ? 3 : 4, frame);
        }
        return written;
    }
    const int single = rateOfSingleFrame(length);
    if ((!rfc3558 || headerFree) && single >= 0) {
        decode(single, length == 24 ? bytes + 2 : bytes);
        return written;
    }
    if (rfc3558) {
        amr::bitReader r(bytes, size_t(length));
        r.read(2); // reserved
        const int interleave = int(r.read(3)); // LLL
        const int index = int(r.read(3));      // NNN
        r.read(3);                             // MMM
        const int count = int(r.read(5));
        const int frames = countSameAsToc ? count : count + 1;
        if (frames > MAX_FRAMES || frames <= 0)
            return 0;
        // An index above the interleave length is invalid (RFC 3558 section 4.1), and so is a
        // length above the one we receive: the packet is ignored.
        if (index > interleave || interleave > MAX_INTERLEAVE)
            return 0;
        std::vector<int> rates;
        for (int f = 0; f < frames && r.has(4); ++f)
            rates.push_back(int(r.read(4)));
        r.align();
        // Speech starts at the octet after the padded ToC: with three entries, 28 bits round up to
        // position 4.
        size_t position = r.position() / 8;
        std::vector<std::pair<int, const uint8_t*>> held;
        for (int rate : rates) {
            const int n = DataBytes(rate);
            // A ToC value above 4, or a frame the payload does not hold whole, ends the packet.
            if (n < 0 || size_t(length) - position < size_t(n))
                break;
            held.emplace_back(rate, bytes + position);
            position += size_t(n);
        }
        // Passes the announced frame count, not the number held, so that a truncated packet still
        // matches the other packets of its group.
        return Deinterleave(interleave, index, frames, held, out, RTP_DECODE_CAPACITY);
    }
    // Rate-byte bundle.
    size_t position = 0;
    for (int f = 0; f < MAX_FRAMES && position < size_t(length); ++f) {
        const size_t left = size_t(length) - position;
        int rate;
        // The last frame has no rate byte, so remaining sizes that equal a frame are tested first.
        // For rates 4, 3, 4 the payload has 1 + 22 + 1 + 10 + 22 = 56 bytes: 56 left reads a rate
        // byte, 33 left reads another, 22 left is a bare full-rate frame.
        if (left == 22 || left == 10 || left == 5 || left == 2) {
            rate = left == 22 ? 4 : left == 10 ? 3 : left == 5 ? 2 : 1;
        } else {
            rate = bytes[position++];
            if (DataBytes(rate) < 0)
                rate = 0; // names no rate: a blank frame of no bytes
        }
        const int n = DataBytes(rate);
        if (size_t(length) - position < size_t(n))
            break;
        decode(rate, bytes + position);
        position += size_t(n);
    }
    return written;
}

} // namespace vq
