#include "media/fax/UDPTLStack.h"

#include "media/fax/faxPageServices.h"

#include "framework/Lock.h"
#include "framework/TimerObject.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace vq {

namespace {

int64_t wallSeconds()
{
    return int64_t(std::time(nullptr));
}

std::atomic<int64_t (*)()> clockSource{wallSeconds};

} // namespace

void UDPTLStack::SetClock(int64_t (*source)())
{
    clockSource.store(source ? source : wallSeconds);
}

int64_t UDPTLStack::Now()
{
    return clockSource.load()();
}

UDPTLStack::UDPTLStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int debugLevel,
                       int interfaceIndex)
    : TransportStack(name, localPort, remoteAddress, remotePort, debugLevel, interfaceIndex, "")
{
    SetName("fax");
    // The tick comes from the process-wide timer list, not from a thread of its own.
    SetSharedTimerMode(true);
    const std::string remote = GetRemoteAddress();
    if (remote.rfind("127.", 0) == 0 || remote == "::1" || strcasecmp(remote.c_str(), "localhost") == 0)
        SetLoopbackMode(true);
    engine = std::make_unique<T30Engine>(this);
}

UDPTLStack::~UDPTLStack()
{
    // Neither the timer nor the packet thread may enter the stack once its parts go.
    StopTimer();
    StopPacketThread();
    {
        LockHold hold(*GetReceiveLock());
        receiveList.clear();
    }
    std::lock_guard<std::recursive_mutex> g(engineLock);
    engine.reset();
}

bool UDPTLStack::Activate()
{
    SetTimerRate(50);
    StartSharedTimer();
    if (!TransportStack::Activate())
        return false;
    vq::Log(this, "UDPTLStack activated");
    return true;
}

void UDPTLStack::Deactivate()
{
    TransportStack::Deactivate();
    vq::Log(this, "UDPTLStack deactivated");
}

void UDPTLStack::OnTimer()
{
    TransportStack::OnTimer();
    SendIFP();
}

TransportData* UDPTLStack::NewData(const void* data, uint32_t length, BasicObject* list)
{
    return new UDPTLData(this, static_cast<const uint8_t*>(data), int(length), list);
}

void UDPTLStack::SetRedundancy(int level)
{
    redundancy = std::clamp(level, 0, UDPTL_HISTORY - 1);
}

IFPData* UDPTLStack::GetHistoryEntry(int i) const
{
    return i >= 0 && i < UDPTL_HISTORY ? history[i].get() : nullptr;
}

int UDPTLStack::GetReceiveListCount()
{
    LockHold hold(*GetReceiveLock());
    return int(receiveList.size());
}

// ---- send path --------------------------------------------------------------------------------

bool UDPTLStack::ShouldSend()
{
    const bool due = resendTicks == 0;
    ++resendTicks;
    if (resendTicks >= resendPeriod && GetOutputCount() < 3)
        resendTicks = 0;
    return due;
}

void UDPTLStack::SendIFP()
{
    std::unique_ptr<UDPTLData> datagram;
    {
        std::lock_guard<std::recursive_mutex> g(engineLock);
        engine->TickTimers();
        std::unique_ptr<IFPData> fresh(engine->Step());
        if (fresh) {
            for (int i = UDPTL_HISTORY - 1; i > 0; --i)
                history[i] = std::move(history[i - 1]);
            history[0].reset(fresh->Copy());
            ++ifpCount;
            resendTicks = 0;
        }
        if (ifpCount == 0 || !ShouldSend())
            return;
        datagram = std::make_unique<UDPTLData>(this, nullptr, 0, nullptr);
        datagram->SetSequence(uint16_t(ifpCount - 1));
        datagram->SetPrimary(history[0]->Copy());
        const int k = std::min(int(ifpCount) - 1, redundancy);
        for (int i = 1; i <= k; ++i)
            if (history[i])
                datagram->AddSecondary(history[i]->Copy());
        datagram->SetErrorRecovery(1);
        datagram->Encode();
    }
    IFPData* primary = datagram->GetPrimary();
    if (primary->IsIndicator()) {
        datagram->SetRepeatCount(3);
        if (primary->GetType() == T38_IND_V21_PREAMBLE) {
            datagram->SetInterval(1000);
            datagram->SetSendDelay(300);
        } else if (primary->GetType() != T38_IND_NO_SIGNAL) {
            datagram->SetSendDelay(150);
            datagram->SetInterval(200);
        }
    } else {
        datagram->SetInterval(primary->GetType() == 0 ? 25 : 39);
    }
    StepProgress();
    SendData(datagram.release(), false);
}

void UDPTLStack::OnPacketSent(TransportData* packet, bool flushed)
{
    if (auto* datagram = dynamic_cast<UDPTLData*>(packet)) {
        const uint16_t marker = datagram->GetPrimary() ? datagram->GetPrimary()->GetMarker() : IFP_NO_MARKER;
        std::lock_guard<std::recursive_mutex> g(engineLock);
        const int state = engine->GetState();
        if ((marker == 6 && state == 16) || (marker == 19 && state == 20)) {
            engine->SetState(marker);
            engine->ResetTimer(12);
        }
    }
    TransportStack::OnPacketSent(packet, flushed);
}

// ---- receive walk -------------------------------------------------------------------------------

void UDPTLStack::OnReceive()
{
    const int length = int(GetDataLength());
    const uint8_t* bytes = length > 0 ? GetDataBytes() : nullptr;
    if (!bytes)
        return;
    LockHold hold(*GetReceiveLock(), 100);
    if (!hold.ok())
        return;
    std::unique_ptr<UDPTLData> datagram(static_cast<UDPTLData*>(NewData(bytes, uint32_t(length), nullptr)));
    if (!datagram->IsValid()) {
        if (GetDebugLevel() == 2) {
            std::string hex;
            char text[4];
            for (int i = 0; i < std::min(length, 64); ++i) {
                std::snprintf(text, sizeof text, "%02X ", bytes[i]);
                hex += text;
            }
            vq::Log(this, "Malformed UDPTL datagram dropped (%d bytes): %s", length, hex.c_str());
        }
        return;
    }
    if (!gapDeadlineSet) {
        gapDeadline = Now() + 4;
        gapDeadlineSet = true;
    }
    // The list's own order is kept here; the datagram takes no part in the object list.
    datagram->Unlink();
    receiveList.push_back(std::move(datagram));
    // A peer far ahead of the walk (or one sending numbers that never come due) would otherwise
    // keep every datagram: the list holds a few seconds of datagrams at most.
    if (receiveList.size() > UDPTL_RECEIVE_LIST_CAPACITY) {
        vq::Log(this, "UDPTL receive list full: oldest datagram %d dropped", int(receiveList.front()->GetSequence()));
        receiveList.erase(receiveList.begin());
    }
    WalkReceiveList();
}

void UDPTLStack::WalkReceiveList()
{
    bool endedEmpty = false;
    for (size_t at = 0; at < receiveList.size();) {
        UDPTLData* d = receiveList[at].get();
        const uint16_t s = d->GetSequence();
        if (s < 0x8000) {
            vq::Log(this, "Searching for %d", int(s));
            if (firstPacket) {
                expected = uint16_t(expected + s);
                upperBound = uint16_t(upperBound + s);
                firstPacket = false;
            }
        }
        IFPData* found = nullptr;
        uint32_t i = expected;
        for (; i <= upperBound; ++i) {
            found = d->FindIFP(uint16_t(i), false);
            if (found)
                break;
        }
        if (found) {
            gapDeadline = Now() + 2;
            vq::Log(this, "Processing UDPTL data: %d", int(s));
            IFPData ifp(found->Octets(), found->Length());
            expected = uint16_t(i + 1);
            upperBound = expected;
            StepProgress();
            {
                std::lock_guard<std::recursive_mutex> g(engineLock);
                engine->ReceiveIFP(&ifp);
            }
            endedEmpty = false;
            ++at;
            continue;
        }
        if (s >= 0x8000) {
            vq::Log(this, "RTP packet received (expecting: %d)", int(expected));
            receiveList.erase(receiveList.begin() + long(at));
            endedEmpty = false;
            continue;
        }
        if (d->FindIFP(expected, true)) {
            vq::Log(this, "Old UDPTL data: %d (expecting: %d)", int(s), int(expected));
            receiveList.erase(receiveList.begin() + long(at));
            endedEmpty = false;
            continue;
        }
        endedEmpty = true;
        ++at;
    }
    if (endedEmpty && receiveList.size() > 5 && Now() > gapDeadline) {
        vq::Log(this, "Missing UDPTL data: %d-%d", int(expected), int(upperBound));
        gapDeadline = Now() + 2;
        upperBound = uint16_t(upperBound + 1);
    }
}

// ---- settings -------------------------------------------------------------------------------------

void UDPTLStack::SetIdentity(const char* text)
{
    std::lock_guard<std::recursive_mutex> g(engineLock);
    identity = text ? std::string(text).substr(0, 20) : std::string();
}

std::string UDPTLStack::GetIdentity() const
{
    std::lock_guard<std::recursive_mutex> g(engineLock);
    return identity;
}

#define VQ_UDPTL_FORWARD(call)                                                                            \
    std::lock_guard<std::recursive_mutex> g(engineLock);                                                  \
    call

void UDPTLStack::SetRateIndex(int index) { VQ_UDPTL_FORWARD(engine->SetRateIndex(index)); }
int UDPTLStack::GetRateIndex() { VQ_UDPTL_FORWARD(return engine->GetRateIndex()); }
void UDPTLStack::SetECM(bool on) { VQ_UDPTL_FORWARD(engine->SetECM(on)); }
void UDPTLStack::SetFine(bool on) { VQ_UDPTL_FORWARD(engine->SetFine(on)); }
void UDPTLStack::SetCoding(int coding) { VQ_UDPTL_FORWARD(engine->SetCoding(coding)); }
int UDPTLStack::GetCoding() { VQ_UDPTL_FORWARD(return engine->GetCoding()); }
void UDPTLStack::SetWidth(int code) { VQ_UDPTL_FORWARD(engine->SetWidth(code)); }
int UDPTLStack::GetWidth() { VQ_UDPTL_FORWARD(return engine->GetWidth()); }
void UDPTLStack::SetDISRateCode(int code) { VQ_UDPTL_FORWARD(engine->SetDISRateCode(code)); }
void UDPTLStack::SetSendIdentity(bool on) { VQ_UDPTL_FORWARD(engine->SetSendIdentity(on)); }
void UDPTLStack::SetToleratedTraining(bool on) { VQ_UDPTL_FORWARD(engine->SetToleratedTraining(on)); }
int UDPTLStack::GetPageCount() { VQ_UDPTL_FORWARD(return int(engine->GetPageCount())); }
std::string UDPTLStack::GetRemoteIdentity() { VQ_UDPTL_FORWARD(return engine->GetRemoteIdentity()); }

#undef VQ_UDPTL_FORWARD

int UDPTLStack::RateIndexFromBitRate(int bitRate)
{
    if (bitRate >= 14000)
        return 8;
    if (bitRate >= 12000)
        return 7;
    if (bitRate >= 9600)
        return 6;
    if (bitRate >= 7200)
        return 5;
    if (bitRate >= 4800)
        return 2;
    return 1;
}

void UDPTLStack::StartReceiving()
{
    std::lock_guard<std::recursive_mutex> g(engineLock);
    pageQueued = false;
    engine->StartReceiving();
}

void UDPTLStack::InsertPage(uint8_t* octets, int length, int lineWidth, bool morePages)
{
    std::lock_guard<std::recursive_mutex> g(engineLock);
    engine->Log("Inserting page %d, len: %d", int(engine->GetPageCount()) + 1, length);
    const faxPageServices tools = getFaxPageServices();
    std::vector<uint8_t> work;
    int headerLines = 0;
    if (pageHeader) {
        if (tools.drawPageHeader) {
            const std::string text = identity + " P." + std::to_string(engine->GetPageCount() + 1);
            headerLines = tools.drawPageHeader(text, work, engine->GetWidth(), engine->GetCoding());
        } else {
            engine->Log("Page header not available: page sent without it");
        }
    }
    if (octets && length > 0)
        work.insert(work.end(), octets, octets + length);
    if (engine->GetCoding() == 0) {
        // Lines padded to the standard width and to the minimum scan time of 40 ms at the current
        // rate (without the page tools they are taken as given); then return to control.
        if (tools.padLines && !work.empty())
            work = tools.padLines(work.data(), work.size(), engine->BitRate(), 40, lineWidth, headerLines, false);
        static const uint8_t rtc[10] = {0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10};
        work.insert(work.end(), rtc, rtc + sizeof rtc);
    }
    pageQueued = true;
    engine->SetSender(true);
    if (!engine->WritePage(work.data(), uint32_t(work.size())))
        engine->Log("Page ring full: page of %d octets not queued", int(work.size()));
    engine->SetMorePages(morePages);
}

// ---- hooks ----------------------------------------------------------------------------------------

void UDPTLStack::OnSendNewPage()
{
    vq::Log(this, "OnSendNewPage");
}
void UDPTLStack::OnPageReceived(const uint8_t*, int) {}
void UDPTLStack::OnFaxDone(bool) {}
void UDPTLStack::OnDISReceived(T30Engine*) {}
void UDPTLStack::OnSendDCS(T30Engine*) {}
void UDPTLStack::OnDCSReceived(T30Engine*) {}
void UDPTLStack::OnSendDIS(T30Engine*) {}
void UDPTLStack::OnFTTReceived(T30Engine*) {}
void UDPTLStack::OnSendNonECMImage(T30Engine*) {}
void UDPTLStack::OnSendECMImage(T30Engine*) {}
void UDPTLStack::OnReceiveNonECMImage(T30Engine*) {}
void UDPTLStack::OnReceiveECMImage(T30Engine*) {}

} // namespace vq
