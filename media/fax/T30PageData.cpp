// What the T.30 engine does with image data: the training check in both directions, T.4 page
// data without error correction, ECM blocks with their frame maps, and the page ring between
// InsertPage and the line, and between the line and OnPageReceived.
#include "media/fax/T30Engine.h"

#include "media/fax/UDPTLStack.h"

#include <algorithm>
#include <cstring>

namespace vq {

// ---- page ring --------------------------------------------------------------------------------

bool T30Engine::WritePage(const uint8_t* octets, uint32_t length)
{
    if (GetPageFill() + uint64_t(length) > T30_PAGE_CAPACITY)
        return false;
    if (ringRead > 0 && ringRead == ring.size()) {
        ring.clear();
        ringRead = 0;
    }
    if (octets && length)
        ring.insert(ring.end(), octets, octets + length);
    return true;
}

uint32_t T30Engine::ReadPage(uint8_t* buffer, uint32_t n)
{
    const uint32_t take = std::min(n, GetPageFill());
    if (take && buffer)
        std::memcpy(buffer, ring.data() + ringRead, take);
    ringRead += take;
    if (ringRead == ring.size()) {
        ring.clear();
        ring.shrink_to_fit();
        ringRead = 0;
    } else if (ringRead >= 65536) {
        ring.erase(ring.begin(), ring.begin() + long(ringRead));
        ringRead = 0;
    }
    return take;
}

void T30Engine::AppendNonECM(const uint8_t* octets, int length)
{
    const size_t room = T30_PAGE_CAPACITY - std::min(nonEcm.size(), size_t(T30_PAGE_CAPACITY));
    if (size_t(length) > room && !nonEcmCut) {
        Log("NonECM data cut at %u octets", unsigned(T30_PAGE_CAPACITY));
        nonEcmCut = true;
    }
    nonEcm.insert(nonEcm.end(), octets, octets + std::min(size_t(length), room));
}

int T30Engine::GetECMFrameLength(int n) const
{
    return n >= 0 && size_t(n) < ecmFrames.size() ? int(ecmFrames[size_t(n)].size()) : 0;
}

const uint8_t* T30Engine::GetECMFrame(int n) const
{
    return GetECMFrameLength(n) > 0 ? ecmFrames[size_t(n)].data() : nullptr;
}

// ---- training ---------------------------------------------------------------------------------

void T30Engine::SendTCF()
{
    Log("Long Training");
    SendIndicator(T38_IND_NO_SIGNAL);
    SendIndicator(LongTrainingIndicator(rateIndex));
    const int total = int(BitRate() / 8.0 * 1.5);
    const int chunk = std::max(1, int(total / 1500.0 * 40));
    const std::vector<uint8_t> zeros(size_t(chunk), 0);
    for (int left = total; left > 0;) {
        const int n = std::min(chunk, left);
        left -= n;
        SendNonECMData(zeros.data(), n, left == 0, left == 0 ? 6 : IFP_NO_MARKER);
    }
    SendIndicator(T38_IND_NO_SIGNAL);
}

void T30Engine::SendNonECMData(const uint8_t* octets, int length, bool last, uint16_t marker)
{
    if (length <= 0)
        return;
    if (Admitted()) {
        char prefix[40];
        std::snprintf(prefix, sizeof prefix, "NonECM T4 Data [Len:%d]: ", length);
        LogOctets(prefix, octets, length);
    }
    for (int at = 0; at < length; at += IFP_MAX_FIELD_LENGTH) {
        const int n = std::min(IFP_MAX_FIELD_LENGTH, length - at);
        const bool end = last && at + n == length;
        QueueDataIFP(FastRate(), end ? T38_FIELD_T4_NON_ECM_SIG_END : T38_FIELD_T4_NON_ECM_DATA, octets + at, n,
                     end ? marker : IFP_NO_MARKER);
    }
}

void T30Engine::SendNonECMSigEnd()
{
    QueueDataIFP(FastRate(), T38_FIELD_T4_NON_ECM_SIG_END, nullptr, 0, IFP_NO_MARKER);
}

void T30Engine::OnNonECMDataEnd()
{
    if (engineState == 34) {
        const int total = int(BitRate() / 8.0 * 1.5);
        const int n = int(nonEcm.size());
        bool passed;
        if (total == 0) {
            Log("No data rate for the training");
            passed = false;
        } else if (n < total * 3 / 4) {
            Log("Wrong Training Len (%d:%d)", total, n);
            passed = false;
        } else {
            passed = true;
            if (std::any_of(nonEcm.begin(), nonEcm.end(), [](uint8_t o) { return o != 0; })) {
                Log("Non zero bytes in training sequence");
                passed = tcfTolerance;
            }
        }
        if (passed)
            Log("Long Training Sequence Received");
        engineState = passed ? 35 : 36;
    } else if (engineState == 38) {
        Log("T4 NonEcm Image Received");
        if (!WritePage(nonEcm.data(), uint32_t(nonEcm.size())))
            Log("Page ring full: %d octets dropped", int(nonEcm.size()));
    } else {
        Log("T4 NonEcm Received for wrong state");
    }
    nonEcm.clear();
    nonEcm.shrink_to_fit();
}

// ---- sending page data ------------------------------------------------------------------------

void T30Engine::SendNonECMImage()
{
    const int chunk = std::max(1, BitRate() * 40 / 8000);
    const int waiting = stack->GetOutputCount();
    const int allowed = waiting <= 3 ? 10 : (waiting <= 6 ? 1 : 0);
    if (allowed == 0)
        return;
    Log("Sending NonECM Image");
    stack->OnSendNonECMImage(this);
    std::vector<uint8_t> buffer(size_t(chunk), 0);
    for (int k = 0; k < allowed; ++k) {
        const int n = int(ReadPage(buffer.data(), uint32_t(chunk)));
        if (n == chunk) {
            SendNonECMData(buffer.data(), chunk, false, IFP_NO_MARKER);
            continue;
        }
        std::fill(buffer.begin() + n, buffer.end(), uint8_t(0));
        SendNonECMData(buffer.data(), chunk, true, 19);
        SendIndicator(T38_IND_NO_SIGNAL);
        postPageCount = 0;
        engineState = 20;
        return;
    }
}

void T30Engine::BuildECMBlock()
{
    pprCount = 0;
    if (ecmFrames.size() < 256)
        ecmFrames.resize(256);
    int count = 0;
    for (int i = 0; i < 256; ++i) {
        std::vector<uint8_t>& f = ecmFrames[size_t(i)];
        f.assign({0xFF, 0xC0, T30_FCD, ReverseBits(uint8_t(i))});
        f.resize(4 + 256);
        const uint32_t n = ReadPage(f.data() + 4, 256);
        f.resize(4 + n);
        count = i + 1;
        if (n < 256)
            break;
    }
    for (int i = count; i < 256; ++i) {
        ecmFrames[size_t(i)].clear();
        ecmFrames[size_t(i)].shrink_to_fit();
    }
    ecmFrameCount = count;
}

void T30Engine::SendECMFrame(int n)
{
    if (n < 0 || size_t(n) >= ecmFrames.size())
        return;
    Log("Sending ECM Frame %d", n);
    const std::vector<uint8_t>& f = ecmFrames[size_t(n)];
    const int chunk = std::max(1, BitRate() * 40 / 8000);
    for (int at = 0; at < int(f.size()); at += chunk) {
        const int len = std::min(chunk, int(f.size()) - at);
        LogOctets("Data: ", f.data() + at, len);
        SendHDLCData(f.data() + at, len, at + len >= int(f.size()), false);
    }
}

void T30Engine::SendECMImage()
{
    Log("Sending ECM Image");
    stack->OnSendECMImage(this);
    if (ecmFrameIndex == 0)
        BuildECMBlock();
    SendECMFrame(ecmFrameIndex);
    ++ecmFrameIndex;
    if (ecmFrameIndex >= ecmFrameCount) {
        for (int k = 0; k < 3; ++k)
            SendFrameIFP(T30_RCP, nullptr, 0, false, true, false);
        SendSigEnd(false, 19);
        ++blockCount;
        postPageCount = 0;
        engineState = 20;
        ecmFrameIndex = 0;
    }
}

void T30Engine::SendPostPage()
{
    Log("Sending MPS");
    SendIndicator(T38_IND_V21_PREAMBLE);
    if (ecm) {
        uint8_t fif[4];
        if (GetPageFill() > 0)
            fif[0] = 0x00;
        else
            fif[0] = morePages ? (T30_MPS | 0x80) : (T30_EOP | 0x80);
        fif[1] = ReverseBits(uint8_t(pageCount));
        fif[2] = ReverseBits(uint8_t(blockCount - 1));
        fif[3] = ReverseBits(uint8_t(ecmFrameCount - 1));
        SendFrame(T30_PPS, fif, 4, true, false, true);
    } else {
        SendFrame(morePages ? T30_MPS : T30_EOP, nullptr, 0, true, false, true);
        SendIndicator(T38_IND_NO_SIGNAL);
    }
    engineState = 9;
    ++postPageCount;
    ResetTimer(10);
}

// ---- ECM reception and repeat requests --------------------------------------------------------

void T30Engine::OnPPS(const uint8_t* fif, int length)
{
    ppsNull = false;
    const uint8_t second = length > 0 ? fif[0] : 0xFF;
    switch (second) {
    case 0x00:
        Log("PPS-NULL detected");
        ppsNull = true;
        break;
    case 0xF2:
        Log("PPS-MPS detected");
        morePages = true;
        break;
    case 0xF4:
        Log("PPS-EOP detected");
        eom = false;
        morePages = false;
        break;
    case 0xF1:
        Log("PPS-EOM detected");
        eom = true;
        morePages = false;
        break;
    default:
        Log("Unknown PPS");
        engineState = 1;
        return;
    }
    if (pprCount == 0 && length >= 4) {
        pageCount = ReverseBits(fif[1]);
        blockCount = ReverseBits(fif[2]);
        ecmFrameCount = ReverseBits(fif[3]) + 1;
        Log("Page: %d Block: %d Size: %d", int(pageCount) + 1, int(blockCount) + 1, ecmFrameCount);
    }
    ++pprCount;
    uint8_t map[32] = {};
    bool missing = false;
    for (int i = 0; i < ecmFrameCount; ++i) {
        if (GetECMFrameLength(i) == 0) {
            map[i / 8] |= uint8_t(0x80 >> (i % 8));
            missing = true;
        }
    }
    if (missing) {
        Log("Sending PPR");
        SendIndicator(T38_IND_V21_PREAMBLE);
        SendFrame(T30_PPR, map, 32, true, false, true);
        engineState = 38;
        return;
    }
    Log("Partial Image Integrity OK");
    for (int i = 0; i < ecmFrameCount; ++i) {
        const std::vector<uint8_t>& f = ecmFrames[size_t(i)];
        if (f.size() > 4 && !WritePage(f.data() + 4, uint32_t(f.size() - 4)))
            Log("Page ring full: ECM frame %d dropped", i);
    }
    engineState = 40;
}

void T30Engine::OnPPR(const uint8_t* fif, int length, bool ctr)
{
    if (!ctr) {
        std::memset(lastMap, 0, sizeof lastMap);
        if (fif && length > 0)
            std::memcpy(lastMap, fif, size_t(std::min(length, 32)));
    }
    ++pprCount;
    if (pprCount >= 4) {
        pprCount = 0;
        Log("Sending CTC");
        if (!FallBack()) {
            engineState = 1;
            return;
        }
        uint8_t dcs[4];
        SetMask(dcs);
        SendIndicator(T38_IND_V21_PREAMBLE);
        SendFrame(T30_CTC, dcs, 2, true, false, true);
        return;
    }
    if (engineState != 9)
        return;
    SendIndicator(ShortTrainingIndicator(rateIndex));
    int count = 0;
    for (int i = 0; i < 256; ++i) {
        if (!(lastMap[i / 8] & (0x80 >> (i % 8))))
            continue;
        Log("Retransmitting Frame %d", i);
        SendECMFrame(i);
        ++count;
    }
    ecmFrameCount = std::max(ecmFrameCount, count);
    for (int k = 0; k < 3; ++k)
        SendFrameIFP(T30_RCP, nullptr, 0, false, true, false);
    SendSigEnd(false, IFP_NO_MARKER);
    postPageCount = 0;
    engineState = 19;
}

void T30Engine::DeliverPage()
{
    const uint32_t n = GetPageFill();
    std::vector<uint8_t> page(n);
    ReadPage(page.data(), n);
    Log("Page received: %d bytes", int(n));
    if (n == 0) {
        Log("Skipping");
        return;
    }
    stack->OnPageReceived(page.data(), int(n));
    ++pageCount;
}

} // namespace vq
