#pragma once
// The T.38 transport of one fax call: a TransportStack that sends the IFPs of its T30Engine in
// UDPTL datagrams with redundancy (each datagram repeats the IFPs before it), and hands the
// received IFPs to the engine in sequence order, skipping a lost one after a time-out. It is
// driven at 50 ticks per second by the shared timer list; the engine's T.30 events reach the
// hooks below, which a subclass overrides.
#include "framework/TransportStack.h"
#include "media/fax/T30Engine.h"
#include "media/fax/UDPTLData.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

// Entries of the send history, so most secondaries per datagram + 1.
constexpr int UDPTL_HISTORY = 10;
// Datagrams the receive list keeps waiting for their turn (20 s of datagrams at 50 a second).
constexpr size_t UDPTL_RECEIVE_LIST_CAPACITY = 1000;

class UDPTLStack : public TransportStack {
public:
    UDPTLStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int debugLevel = 0,
               int interfaceIndex = 0);
    ~UDPTLStack() override;

    bool Activate() override;
    void Deactivate() override;
    void OnTimer() override;
    void OnReceive() override;
    TransportData* NewData(const void* data, uint32_t length, BasicObject* list) override;
    void OnPacketSent(TransportData* packet, bool flushed) override;

    // ---- T.30 event hooks (called under the engine lock)
    virtual void OnSendNewPage();
    virtual void OnPageReceived(const uint8_t* octets, int length);
    virtual void OnFaxDone(bool success);
    virtual void OnDISReceived(T30Engine* engine);
    virtual void OnSendDCS(T30Engine* engine);
    virtual void OnDCSReceived(T30Engine* engine);
    virtual void OnSendDIS(T30Engine* engine);
    virtual void OnFTTReceived(T30Engine* engine);
    virtual void OnSendNonECMImage(T30Engine* engine);
    virtual void OnSendECMImage(T30Engine* engine);
    virtual void OnReceiveNonECMImage(T30Engine* engine);
    virtual void OnReceiveECMImage(T30Engine* engine);

    // One tick of the send path: the engine's timers and step, then at most one datagram.
    void SendIFP();
    // True exactly when the resend counter was 0 before the call.
    bool ShouldSend();

    // ---- transport settings. The redundancy level is cut at UDPTL_HISTORY - 1.
    void SetRedundancy(int level);
    int GetRedundancy() const { return redundancy; }
    void SetResendPeriod(uint32_t ticks) { resendPeriod = ticks; }
    uint16_t GetSequence() const { return expected; }
    void SetSequence(uint16_t value) { expected = value; }
    uint16_t GetUpperBound() const { return upperBound; }
    uint16_t GetIFPCount() const { return ifpCount; }
    // Octets of history entry i (0 the newest); null when it is empty.
    IFPData* GetHistoryEntry(int i) const;
    // The engine; enter it only under the engine lock while the stack runs.
    T30Engine* GetEngine() const { return engine.get(); }
    std::recursive_mutex& GetEngineLock() { return engineLock; }
    // Datagrams waiting in the receive list (at most UDPTL_RECEIVE_LIST_CAPACITY; beyond it the
    // oldest goes).
    int GetReceiveListCount();

    // ---- fax settings (forwarded to the engine)
    void SetPageHeader(bool on) { pageHeader.store(on); }
    bool GetPageHeader() const { return pageHeader.load(); }
    void SetIdentity(const char* text);
    std::string GetIdentity() const;
    void SetRateIndex(int index);
    int GetRateIndex();
    void SetECM(bool on);
    void SetFine(bool on);
    void SetCoding(int coding);
    int GetCoding();
    void SetWidth(int code);
    int GetWidth();
    void SetDISRateCode(int code);
    void SetSendIdentity(bool on);
    void SetToleratedTraining(bool on);
    static int RateIndexFromBitRate(int bitRate);

    // ---- pages
    void StartReceiving();
    // Queues a page of T.4 octets and makes the engine a sender.
    void InsertPage(uint8_t* octets, int length, int lineWidth, bool morePages);
    bool IsPageQueued() const { return pageQueued.load(); }
    int GetPageCount();
    // The peer's identity as read from its TSI or CSI.
    std::string GetRemoteIdentity();

    // The time source of the receive side's gap deadline (whole seconds); tests set their own.
    static void SetClock(int64_t (*source)());

protected:
    static int64_t Now();

private:
    void WalkReceiveList();

    // Off until the page converter can be reached from here: pages go without a header line.
    std::atomic<bool> pageHeader{false};
    std::string identity = "UDPTLStack";  // under the engine lock
    std::atomic<bool> pageQueued{false};
    std::unique_ptr<IFPData> history[UDPTL_HISTORY];
    int redundancy = 2;
    uint16_t expected = 0;
    uint16_t upperBound = 1;
    std::unique_ptr<T30Engine> engine;
    uint16_t ifpCount = 0;
    uint32_t resendTicks = 0;
    uint32_t resendPeriod = 250;
    bool firstPacket = true;
    int64_t gapDeadline = 0;
    bool gapDeadlineSet = false;

    mutable std::recursive_mutex engineLock;
    // Received datagrams, oldest first (under the receive lock).
    std::vector<std::unique_ptr<UDPTLData>> receiveList;
};

} // namespace vq
