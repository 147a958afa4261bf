// TransportStack: the output buffer with its pacing, the receive buffer, forwarding, the
// statistics and rate level, the stack clock, and the record and replay files.
#include "framework/TransportStack.h"

#include "core/util/platform.h"
#include "framework/PacketLossEngine.h"
#include "framework/util/processSettings.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vq {

namespace {

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void putLE32(uint8_t* out, uint32_t value)
{
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
    out[3] = uint8_t(value >> 24);
}

// One little-endian 32-bit value of the file; false when the file ends before its 4 bytes.
bool readLE32(FILE* file, uint32_t& value)
{
    uint8_t bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4)
        return false;
    value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

} // namespace

// ---- output buffer ------------------------------------------------------------------------

void TransportStack::SendData(TransportData* packet, bool immediate)
{
    if (!packet)
        return;
    if (const auto registered = dataCallback.get(); registered.callback) {
        registered.callback(registered.user, packet);
        if (!immediate)
            delete packet;
        return;
    }
    {
        std::lock_guard<std::mutex> g(recordMutex);
        if (sendRecord) {
            WriteRecord(sendRecord, packet->GetDataBytes(), packet->GetDataLength());
            if (!immediate)
                delete packet;
            return;
        }
    }
    if (loopback.load()) {
        std::lock_guard<std::recursive_mutex> delivery(deliveryMutex);
        SetData(packet->GetDataBytes(), packet->GetDataLength());
        OnReceive();
    }
    const int copies = std::max(1, sendCopies.load());
    if (immediate) {
        for (int i = 0; i < copies; ++i)
            OnSendRaw(packet->GetDataBytes(), int(packet->GetDataLength()), packet->GetAddress(), packet->GetPort(),
                      packet->GetTransport(), nullptr);
        return;
    }
    // One packet object per copy: the packet itself and clones of it.
    std::vector<TransportData*> items{packet};
    for (int i = 1; i < copies; ++i) {
        TransportData* copy = packet->Clone();
        copy->SetSendDelay(packet->GetSendDelay());
        copy->SetInterval(packet->GetInterval());
        copy->SetRepeatCount(packet->GetRepeatCount());
        items.push_back(copy);
    }
    {
        LockHold hold(outputLock, 100);
        if (!hold.ok()) {
            Log(this, "Cannot bufferize new data. Dropping packet");
            for (TransportData* item : items)
                delete item;
            return;
        }
        for (TransportData* item : items) {
            item->Unlink();
            item->InsertAfter(outputTail);
            if (!outputQueue)
                outputQueue = item;
            outputTail = item;
            outputCount.fetch_add(1);
        }
    }
    if (threadWaiting.load())
        WakePacketThread();
}

void TransportStack::SetOutputQueue(TransportData* head)
{
    outputQueue = head;
    outputTail = head ? static_cast<TransportData*>(head->GetLast()) : nullptr;
}

void TransportStack::ReorderOutput()
{
    if (!outputQueue)
        return;
    const int rounds = outputQueue->GetCount();
    for (int round = 0; round < rounds; ++round) {
        BasicObject* packet = outputQueue->GetFirst();
        while (packet && packet->GetNext()) {
            BasicObject* following = packet->GetNext();
            packet->SwapWithNext(following);
            packet = packet->GetNext();  // after the swapped pair
        }
        outputQueue = static_cast<TransportData*>(outputQueue->GetFirst());
    }
    outputTail = static_cast<TransportData*>(outputQueue->GetLast());
}

void TransportStack::RestartSendTimer()
{
    sendTimerStart.store(monotonicNs());
}

int64_t TransportStack::GetSendElapsed() const
{
    return (monotonicNs() - sendTimerStart.load()) / 1000000;
}

int TransportStack::OutputDueInMs()
{
    LockHold hold(outputLock, 100);
    if (!hold.ok())
        return 10;
    TransportData* head = outputQueue;
    if (!head || outputCount.load() < minQueue.load())
        return -1;
    if (head->WasSent() || (previousInterval == 0 && head->GetSendDelay() == 0))
        return 0;
    const int64_t left = int64_t(head->GetSendDelay()) + previousInterval - GetSendElapsed();
    return int(std::clamp<int64_t>(left, 0, INT32_MAX));
}

void TransportStack::InsertOutgoing()
{
    TransportData* packet;
    {
        LockHold hold(outputLock, 100);
        if (!hold.ok()) {
            Log(this, "InsertOutgoing: Cannot acquire main mutex");
            return;
        }
        packet = outputQueue;
    }
    const int64_t now = int64_t(tickCount64());
    if (packet) {
        lastOutputTime.store(now);
    } else if (now - lastOutputTime.load() > 5000) {
        Log(this, "Sanity check: Output buffer is empty");
        lastOutputTime.store(now);
    }
    while (packet) {
        if (outputCount.load() < minQueue.load()) {
            if (reorder.load()) {
                LockHold hold(outputLock, 100);
                if (hold.ok())
                    ReorderOutput();
            }
            break;
        }
        if (!packet->WasSent() && (previousInterval != 0 || packet->GetSendDelay() != 0) &&
            GetSendElapsed() < int64_t(packet->GetSendDelay()) + previousInterval)
            break;
        RestartSendTimer();
        if (txLoss->ShouldDrop()) {
            Log(this, "TX LossEngine: Packet dropped");
        } else {
            const uint8_t* bytes = packet->GetDataBytes();
            const int length = int(packet->GetDataLength());
            if (isGlobalMirrorEnabled())
                OnSendRaw(bytes, length, getGlobalMirrorAddress(), packet->GetPort(), packet->GetTransport(),
                          &flushFlag);
            if (!OnSendRaw(bytes, length, packet->GetAddress(), packet->GetPort(), packet->GetTransport(),
                           &flushFlag)) {
                packet->SetSendDelay(500);
                break;
            }
        }
        OnPacketSent(packet, flushFlag);
        if (flushFlag) {
            for (;;) {
                LockHold hold(outputLock, 100);
                if (!hold.ok())
                    continue;
                for (TransportData* p = outputQueue; p;) {
                    auto* following = static_cast<TransportData*>(p->GetNext());
                    delete p;
                    p = following;
                }
                outputQueue = nullptr;
                outputTail = nullptr;
                outputCount.store(0);
                break;
            }
            break;
        }
        if (!packet->MarkSent())
            continue;  // the next sending of the same packet goes at once
        previousInterval = packet->GetInterval();
        LockHold hold(outputLock, 100);
        if (!hold.ok()) {
            Log(this, "InsertOutgoing: Cannot acquire mutex");
            continue;
        }
        auto* following = static_cast<TransportData*>(packet->GetNext());
        outputQueue = following;
        if (outputTail == packet)
            outputTail = nullptr;
        delete packet;
        outputCount.fetch_sub(1);
        packet = following;
    }
    OnOutputDone();
}

void TransportStack::DropQueues()
{
    {
        LockHold hold(outputLock);
        for (TransportData* p = outputQueue; p;) {
            auto* following = static_cast<TransportData*>(p->GetNext());
            delete p;
            p = following;
        }
        outputQueue = nullptr;
        outputTail = nullptr;
        outputCount.store(0);
    }
    LockHold hold(receiveLock);
    if (receiveQueue) {
        receiveQueue->DeleteList();
        delete receiveQueue;
        receiveQueue = nullptr;
    }
}

// ---- receive buffer and forwarding --------------------------------------------------------

void TransportStack::OnReceive()
{
    {
        std::lock_guard<std::mutex> g(recordMutex);
        if (receiveRecord) {
            WriteRecord(receiveRecord, GetDataBytes(), GetDataLength());
            return;
        }
    }
    LockHold hold(receiveLock, 100);
    if (!hold.ok())
        return;
    receiveQueue = NewData(GetDataBytes(), GetDataLength(), receiveQueue);
}

void TransportStack::ForwardToStacks(TransportData* packet)
{
    if (!packet)
        return;
    for (TransportStack* target : GetForwardStacks()) {
        TransportData* copy = NewData(packet->GetDataBytes(), packet->GetDataLength(), nullptr);
        copy->SetKey(packet->GetKey());
        copy->SetTag(packet->GetTag().c_str());
        copy->SetTransport(packet->GetTransport());
        copy->SetAddress(target->GetRemoteAddress());
        copy->SetPort(target->GetRemotePort());
        // The copy lives in the target's buffer and counts there.
        copy->SetStack(target);
        target->SendData(copy, false);
    }
}

void TransportStack::UpdateForwardList(TransportStack* stack, bool clear, bool remove)
{
    std::lock_guard<std::mutex> g(forwardMutex);
    if (remove) {
        BasicObject* entry = forwardList ? forwardList->FindByKey(reinterpret_cast<uintptr_t>(stack)) : nullptr;
        if (entry) {
            BasicObject* rest = entry->Unlink();
            if (entry == forwardList)
                forwardList = rest;
            delete entry;
        }
    } else if (clear) {
        if (forwardList) {
            forwardList->DeleteList();
            delete forwardList;
            forwardList = nullptr;
        }
    } else {
        auto* entry = new BasicObject(nullptr, 0, forwardList, 0, "", false);
        entry->SetKey(reinterpret_cast<uintptr_t>(stack));
        forwardList = entry;
    }
}

std::vector<TransportStack*> TransportStack::GetForwardStacks()
{
    std::vector<TransportStack*> targets;
    std::lock_guard<std::mutex> g(forwardMutex);
    for (BasicObject* e = forwardList ? forwardList->GetFirst() : nullptr; e; e = e->GetNext())
        targets.push_back(reinterpret_cast<TransportStack*>(e->GetKey()));
    return targets;
}

bool TransportStack::HasForwardStack(TransportStack* stack)
{
    std::lock_guard<std::mutex> g(forwardMutex);
    return forwardList && forwardList->FindByKey(reinterpret_cast<uintptr_t>(stack));
}

// ---- statistics ---------------------------------------------------------------------------

void TransportStack::CountSent(uint32_t bytes)
{
    bytesSent.fetch_add(bytes);
    packetsSent.fetch_add(1);
    const auto registered = rateCallback.get();
    const transportRateCallback callback = registered.callback;
    int level = 0;
    {
        std::lock_guard<std::mutex> g(statsMutex);
        txWindowBytes += bytes;
        const uint32_t now = Ticks();
        const uint32_t elapsed = now - txWindowStart;
        if (elapsed > 4000) {
            txBitrate.store(uint32_t(uint64_t(txWindowBytes) * 8000 / elapsed));
            txWindowStart = now;
            txWindowBytes = 0;
        }
        if (callback) {
            const uint32_t rate = txBitrate.load();
            level = rateLevel.load();
            if (targetBitrate < rate)
                ++level;
            else if (rate < targetBitrate * 5 / 6)
                --level;
            level = std::clamp(level, -1, 8);
            rateLevel.store(level);
        }
    }
    if (callback)
        callback(this, registered.user, level);
}

void TransportStack::CountReceived(uint32_t bytes)
{
    bytesReceived.fetch_add(bytes);
    std::lock_guard<std::mutex> g(statsMutex);
    rxWindowBytes += bytes;
    const uint32_t now = Ticks();
    const uint32_t elapsed = now - rxWindowStart;
    if (elapsed > 4000) {
        rxBitrate.store(uint32_t(uint64_t(rxWindowBytes) * 8000 / elapsed));
        rxWindowStart = now;
        rxWindowBytes = 0;
    }
}

void TransportStack::SetRateCallback(transportRateCallback callback, void* user, uint32_t target)
{
    {
        std::lock_guard<std::mutex> g(statsMutex);
        targetBitrate = target;
    }
    rateCallback.set(callback, user);
}

void TransportStack::SetDataCallback(transportDataCallback callback, void* user)
{
    dataCallback.set(callback, user);
}

void TransportStack::SetSendCallback(transportSendCallback callback, void* user)
{
    sendCallback.set(callback, user);
}

bool TransportStack::DecimationDue()
{
    const int n = std::max(1, decimation.load());
    if (decimationCounter.fetch_add(1) + 1 >= n) {
        decimationCounter.store(0);
        return true;
    }
    return false;
}

// ---- timer, records and replay ------------------------------------------------------------

void TransportStack::OnTimer()
{
    bool recording;
    {
        std::lock_guard<std::mutex> g(recordMutex);
        recording = sendRecord != nullptr;
    }
    if (!recording)
        stackClock.fetch_add(1000 / std::max<uint32_t>(1, GetTimerRate()));
    ReplayTick();
    if (pollFromTimer.load())
        ProcessPacket();
    BasicObject::OnTimer();
}

void TransportStack::WriteRecord(FILE* file, const void* data, uint32_t length)
{
    uint8_t header[8];
    putLE32(header, GetClock());
    putLE32(header + 4, length);
    std::fwrite(header, 1, sizeof header, file);
    if (length)
        std::fwrite(data, 1, length, file);
}

bool TransportStack::RecordSent(bool on, const char* path)
{
    std::lock_guard<std::mutex> g(recordMutex);
    if (sendRecord) {
        std::fclose(sendRecord);
        sendRecord = nullptr;
    }
    if (on && path)
        sendRecord = std::fopen(path, "wb");
    return !on || sendRecord;
}

bool TransportStack::RecordReceived(bool on, const char* path)
{
    std::lock_guard<std::mutex> g(recordMutex);
    if (receiveRecord) {
        std::fclose(receiveRecord);
        receiveRecord = nullptr;
    }
    if (on && path)
        receiveRecord = std::fopen(path, "wb");
    return !on || receiveRecord;
}

bool TransportStack::Replay(bool on, const char* path)
{
    std::lock_guard<std::mutex> g(recordMutex);
    if (replayFile) {
        std::fclose(replayFile);
        replayFile = nullptr;
    }
    if (!on || !path)
        return !on;
    replayFile = std::fopen(path, "rb");
    if (!replayFile)
        return false;
    replayAtEnd = !readLE32(replayFile, nextReplayTime);
    return true;
}

bool TransportStack::IsReplaying()
{
    std::lock_guard<std::mutex> g(recordMutex);
    return replayFile != nullptr;
}

void TransportStack::ReplayTick()
{
    int length = 0;
    {
        std::lock_guard<std::mutex> g(recordMutex);
        if (!replayFile)
            return;
        auto finish = [this] {
            std::fclose(replayFile);
            replayFile = nullptr;
            replayEndRate.store(GetTxBitrate());
        };
        if (replayAtEnd) {
            finish();
            return;
        }
        if (GetClock() < nextReplayTime)
            return;
        uint32_t recordLength = 0;
        if (!readLE32(replayFile, recordLength)) {
            finish();
            return;
        }
        if (recordLength > TRANSPORT_RECEIVE_BLOCK) {
            // Larger than a receive block: the record is skipped.
            if (std::fseek(replayFile, long(recordLength), SEEK_CUR) != 0) {
                finish();
                return;
            }
            length = -1;
        } else {
            replayBuffer.resize(recordLength);
            if (recordLength && std::fread(replayBuffer.data(), 1, recordLength, replayFile) != recordLength) {
                // A record cut short by the end of the file ends the replay.
                finish();
                return;
            }
            length = int(recordLength);
        }
        replayAtEnd = !readLE32(replayFile, nextReplayTime);
        if (length < 0)
            return;
    }
    OnSendRaw(replayBuffer.data(), length, GetRemoteAddress(), GetRemotePort(), GetSendTransport(), nullptr);
}

bool TransportStack::SendFile(const char* path, const std::string& address, int port, int transport)
{
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file)
        return false;
    std::vector<uint8_t> bytes(32768);
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return OnSendRaw(bytes.data(), int(n), address, port, transport, nullptr);
}

} // namespace vq
