#include "framework/IPCStack.h"

#include "framework/util/registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vq {

namespace {

std::string ipcName()
{
    char text[32];
    std::snprintf(text, sizeof text, "IPC%X", getPerformanceCount());
    return text;
}

} // namespace

IPCStack::IPCStack(int localPort, int remotePort, int debugLevel)
    : TransportStack(ipcName().c_str(), localPort, "127.0.0.1", remotePort, debugLevel, -1, "127.0.0.1")
{
    SetTransports(TRANSPORT_TCP);
}

IPCStack::~IPCStack()
{
    // The packet thread calls this stack's OnReceive: it ends before the stack's parts go.
    StopPacketThread();
    StopTimer();
}

bool IPCStack::SendLine(const std::string& text)
{
    OnSendRaw(text.data(), int(text.size()), "127.0.0.1", GetRemotePort(), TRANSPORT_TCP, nullptr);
    return true;
}

bool IPCStack::Request(const std::string& text, std::string& reply, int timeoutMs)
{
    reply.clear();
    // The waiting flag goes up before the text leaves, so the reply cannot pass it by.
    if (!requestLock.SetFlag(1))
        return false;
    {
        std::lock_guard<std::mutex> g(lineMutex);
        replyText.clear();
    }
    SendLine(text);
    int waited = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waited += 100;
        if (requestLock.GetFlag(0) == 0)
            break;
        if (waited >= timeoutMs) {
            requestLock.SetFlag(0);
            return false;
        }
    }
    std::lock_guard<std::mutex> g(lineMutex);
    for (char c : replyText)
        if (c != '\n' && c != '\r')
            reply += c;
    return true;
}

void IPCStack::OnReceive()
{
    bool answerLine = false;
    std::string line;
    {
        std::lock_guard<std::mutex> g(lineMutex);
        const auto* bytes = reinterpret_cast<const char*>(GetDataBytes());
        size_t length = bytes ? GetDataLength() : 0;
        if (const void* zero = length ? std::memchr(bytes, 0, length) : nullptr)
            length = size_t(static_cast<const char*>(zero) - bytes);
        // A line end beyond the cut still ends the line.
        const bool lineEnd = std::find_if(bytes, bytes + length, [](char c) { return c == '\r' || c == '\n'; }) !=
                             bytes + length;
        length = std::min(length, IPC_LINE_MAX - lineBuffer.size());
        lineBuffer.append(bytes ? bytes : "", length);
        if (lineEnd || lineBuffer.find_first_of("\r\n") != std::string::npos) {
            if (requestLock.GetFlag(0) != 0) {
                replyText = lineBuffer;
                requestLock.SetFlag(0);
            } else {
                line = lineBuffer;
                answerLine = true;
            }
            lineBuffer.clear();
        }
    }
    if (answerLine) {
        std::string reply;
        OnLine(line, reply);
        if (reply.size() > 1023)
            reply.resize(1023);
        if (!reply.empty())
            OnSendRaw(reply.data(), int(reply.size()), "127.0.0.1", GetLastSourcePort(), TRANSPORT_TCP, nullptr);
    }
    // The line went its way above; the chunk is also kept for a subclass, within a bound.
    const size_t length = GetDataBytes() ? GetDataLength() : 0;
    if (!ReceiveQueueHasRoom(length)) {
        const uint32_t dropped = droppedChunks.fetch_add(1) + 1;
        Log(this, "Receive buffer full: %u bytes dropped (%u chunks so far)", unsigned(length), dropped);
        return;
    }
    queuedEstimate += length;
    TransportStack::OnReceive();
}

bool IPCStack::ReceiveQueueHasRoom(size_t bytes)
{
    if (queuedEstimate + bytes <= IPC_RECEIVE_QUEUE_MAX)
        return true;
    // Subclasses take chunks without telling: count what the buffer really holds.
    LockHold hold(*GetReceiveLock(), 100);
    if (!hold.ok())
        return true;  // the base drops it when the lock stays busy
    size_t held = 0;
    if (TransportData* head = GetReceiveQueue())
        for (BasicObject* o = head->GetFirst(); o; o = o->GetNext())
            held += o->GetDataLength();
    queuedEstimate = held;
    return held + bytes <= IPC_RECEIVE_QUEUE_MAX;
}

void IPCStack::OnLine(const std::string&, std::string&) {}

} // namespace vq
