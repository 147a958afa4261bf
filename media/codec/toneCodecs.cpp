/*
 * Turns key signal records into RFC 4733 event payloads or into the key's dual tone, and received
 * event payloads back into tone samples. Both codecs read tones from one shared table per sampling
 * rate, which lives as long as some codec holds it. Each codec keeps a running position between
 * calls, so the records or packets of one key must arrive in order, and the one flagged as the end
 * resets that position for the next key.
 */
#include "media/codec/toneCodecs.h"

#include "media/DTMFEngine.h"
#include "media/layers/rtp.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vq {

namespace {

struct signalRecord {
    char key = 0;
    uint32_t durationMs = 0;
    bool end = false;
};

bool readSignal(const codecFrame& in, signalRecord& record)
{
    // The length must reach the end flag, the last byte read here. The duration is little-endian
    // whatever the host: bytes A0 00 00 00 give 160 ms.
    if (in.signal != 1 || !in.data || in.length < SIGNAL_RECORD_END + 1)
        return false;
    record.key = static_cast<char>(in.data[SIGNAL_RECORD_KEY]);
    const uint8_t* d = in.data + SIGNAL_RECORD_DURATION;
    record.durationMs = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
    record.end = in.data[SIGNAL_RECORD_END] != 0;
    return true;
}

// Copies up to bytes bytes of the tone from the byte offset on, never past its end; the bytes
// copied.
int32_t copyTone(const std::vector<int16_t>& tone, int32_t offset, int64_t bytes, uint8_t* out)
{
    const int64_t size = int64_t(tone.size()) * 2;
    if (offset < 0 || offset >= size || bytes <= 0)
        return 0;
    // Clearing the low bit keeps whole 16-bit samples. In a tone of 160000 bytes, offset 159000
    // with 3200 bytes asked gives 1000.
    const int64_t n = std::min<int64_t>(bytes, size - offset) & ~int64_t(1);
    std::memcpy(out, reinterpret_cast<const uint8_t*>(tone.data()) + offset, size_t(n));
    return int32_t(n);
}

} // namespace

std::unique_ptr<toneTable> buildToneTable(int rate)
{
    auto table = std::make_unique<toneTable>();
    DTMFEngine generator(256, rate);
    for (char key : std::string("0123456789ABCD#*")) {
        // The sample count is fixed whatever the rate, so a higher rate shortens the longest tone:
        // 80000 samples last 10 s at 8000 Hz but 2.5 s at 32000 Hz.
        std::vector<int16_t> tone(TONE_TABLE_SAMPLES);
        generator.GenerateDigit(key, tone.data(), TONE_TABLE_SAMPLES, 1, true);
        table->emplace(key, std::move(tone));
    }
    return table;
}

std::shared_ptr<const toneTable> sharedToneTable(int rate)
{
    static std::mutex lock;
    static std::map<int, std::weak_ptr<const toneTable>> tables;
    // Held through the build as well, so two codecs asking for the same rate at once get one
    // table.
    std::lock_guard hold(lock);
    // Tables no codec holds any more go, so a rate changed again and again keeps none behind.
    std::erase_if(tables, [](const auto& row) { return row.second.expired(); });
    std::weak_ptr<const toneTable>& kept = tables[rate];
    std::shared_ptr<const toneTable> table = kept.lock();
    if (!table) {
        table = buildToneTable(rate);
        kept = table;
    }
    return table;
}

uint8_t dtmfEventOf(char key)
{
    if (key >= '0' && key <= '9')
        return uint8_t(key - '0');
    if (key == '*')
        return 10;
    if (key == '#')
        return 11;
    if (key >= 'A' && key <= 'D')
        return uint8_t(12 + key - 'A');
    return 0;
}

char dtmfKeyOf(uint8_t event)
{
    static const char keys[] = "0123456789*#ABCD";
    return event <= 15 ? keys[event] : static_cast<char>(event);
}

// ---- rfc4733

rfc4733::rfc4733(uint8_t payloadType) : baseCodec(payloadType, "telephone-event", 0)
{
    createStack();
    maxSamplingRate = 48000;
}

rfc4733::~rfc4733() { freeTones(); }

bool rfc4733::createStack()
{
    tones = sharedToneTable(8000);
    receiveOffset = 0;
    return tones != nullptr;
}

bool rfc4733::freeTones()
{
    if (!tones)
        return false;
    tones.reset();
    return true;
}

int32_t rfc4733::encode(codecFrame& in, codecFrame& out)
{
    signalRecord record;
    if (!readSignal(in, record) || !out.data)
        return 0;
    // Each record adds its own time, while the payload carries the total since the key began: at
    // 8000 Hz, three records of 20 ms send 160, 320 and 480. A total of zero marks the key's first
    // packet.
    const uint32_t d = uint32_t(sendDuration) + record.durationMs * uint32_t(samplingRate) / 1000;
    out.marker = sendDuration == 0 ? 1 : 0;
    // Event, end bit with volume 3, then the duration in network byte order: key '5' ending at
    // 1280 gives 05 83 05 00.
    const uint8_t payload[4] = {dtmfEventOf(record.key), uint8_t((record.end ? 0x80 : 0) | 3), uint8_t(d >> 8),
                                uint8_t(d)};
    std::memcpy(out.data, payload, 4);
    out.length = 4;
    sendDuration = int32_t(d);
    if (record.end) {
        // The copies go behind whatever out already chains, and each owns its data because payload
        // is a local.
        codecFrame* last = &out;
        while (last->next)
            last = last->next.get();
        for (int i = 0; i < 2; ++i) {
            auto frame = std::make_unique<codecFrame>();
            frame->ownedData = std::make_unique<uint8_t[]>(10);
            frame->data = frame->ownedData.get();
            std::memcpy(frame->data, payload, 4);
            frame->length = 4;
            frame->marker = out.marker;
            last->next = std::move(frame);
            last = last->next.get();
        }
        last->duration = int32_t(d);
        sendDuration = 0;
    }
    return 4;
}

int32_t rfc4733::decode(codecFrame& in, codecFrame& out)
{
    if (!in.data || in.length < 4 || !out.data)
        return 0;
    const uint8_t event = in.data[0];
    const bool end = (in.data[1] & 0x80) != 0;
    const int32_t duration = int32_t(in.data[2]) << 8 | in.data[3];
    // At offset zero a packet without the end flag opens a new key, so the previous key's total
    // must not be subtracted from its duration.
    if (receiveOffset == 0 && !end)
        lastReceivedDuration = 0;
    // Durations are totals, so only the advance is played: 320 after 160 gives 160 samples, or 320
    // bytes.
    int32_t n = duration - lastReceivedDuration;
    if (n <= 0)
        n = duration;
    lastReceivedDuration = duration;
    const char key = dtmfKeyOf(event);
    if (!tones)
        return 0;
    auto tone = tones->find(key);
    if (tone == tones->end())
        return 0;
    out.length = copyTone(tone->second, receiveOffset, int64_t(2) * n, out.data);
    if (end) {
        out.end = 1;
        receiveOffset = 0;
    } else {
        out.end = 0;
        receiveOffset += out.length;
    }
    out.key = key;
    return out.length;
}

// ---- signaltrans

bool rfc4733::buildMedia(rtp& layer, codecMediaOffer& offer)
{
    return fillMediaOffer(layer, offer, 100, 0, true, "audio", int32_t(rtp::packetTime));
}

signaltrans::signaltrans() : baseCodec(0, "signaltrans", 0)
{
    maxSamplingRate = 32000;
    createStack();
}

signaltrans::~signaltrans() { freeTones(); }

bool signaltrans::createStack()
{
    tones = sharedToneTable(samplingRate);
    sendOffset = 0;
    active = false;
    return tones != nullptr;
}

bool signaltrans::freeTones()
{
    if (!tones)
        return false;
    tones.reset();
    return true;
}

void signaltrans::changeRate(int32_t rate)
{
    if (rate == samplingRate || rate <= 0)
        return;
    // The rate must change before createStack, which picks the table by it. createStack also
    // clears the offset and the active flag, so a key in progress is dropped.
    freeTones();
    samplingRate = rate;
    createStack();
}

int32_t signaltrans::encode(codecFrame& in, codecFrame& out)
{
    signalRecord record;
    if (!readSignal(in, record) || !tones || !out.data)
        return 0;
    auto tone = tones->find(record.key);
    if (tone == tones->end())
        return 0;
    if (record.end)
        out.end = 1;
    else {
        active = true;
        out.end = 0;
    }
    // An end record with no earlier record of its key yields no tone.
    if (!active)
        return 0;
    // Doubling after the division keeps whole samples: 20 ms at 16000 Hz is 320 samples, 640
    // bytes. The offset then advances by the bytes copied, so the next record continues the wave
    // without a jump.
    const int64_t bytes = 2 * (int64_t(record.durationMs) * samplingRate / 1000);
    out.length = copyTone(tone->second, sendOffset, bytes, out.data);
    if (record.end) {
        active = false;
        sendOffset = 0;
    } else
        sendOffset += out.length;
    return out.length;
}

} // namespace vq
