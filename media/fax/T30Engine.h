#pragma once
// The T.30 fax terminal behind a UDPTLStack: in the sender role it negotiates with a remote
// receiver and sends the queued pages, in the receiver role it answers a remote sender and hands
// the received pages to its stack. It takes received IFPs, assembles HDLC frames from them, acts
// on the frames, runs one state machine step per 20 ms tick and queues the IFPs it sends, one of
// which leaves per tick. The engine has no lock: its stack enters it under one lock of its own.
#include "media/fax/UDPTLData.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class UDPTLStack;

// Capacity of the page ring and of the non-ECM receive buffer (octets).
constexpr uint32_t T30_PAGE_CAPACITY = 0x4FFFFF;
// Most octets of one received HDLC frame, most frames of one batch, octets of one ECM frame.
constexpr int T30_FRAME_CAPACITY = 32768;
constexpr int T30_FRAME_SLOTS = 512;
constexpr int T30_ECM_FRAME_CAPACITY = 260;
constexpr int T30_TIMERS = 20;

// Frame codes (T.30 bit 1 as the most significant bit, X bit 0x80).
enum : uint8_t {
    T30_DIS = 0x01,
    T30_CSI = 0x02,
    T30_NSF = 0x04,
    T30_DCS = 0x41,
    T30_TSI = 0x42,
    T30_CFR = 0x21,
    T30_FTT = 0x22,
    T30_CTR = 0x23,
    T30_MCF = 0x31,
    T30_RTN = 0x32,
    T30_RTP = 0x33,
    T30_RNR = 0x37,
    T30_PPR = 0x3D,
    T30_CTC = 0x48,
    T30_CRP = 0x58,
    T30_DCN = 0x5F,
    T30_FCD = 0x60,
    T30_RCP = 0x61,
    T30_EOM = 0x71,
    T30_MPS = 0x72,
    T30_EOP = 0x74,
    T30_RR = 0x76,
    T30_PPS = 0x7D,
};

class T30Engine {
public:
    explicit T30Engine(UDPTLStack* stack);
    ~T30Engine();
    T30Engine(const T30Engine&) = delete;
    T30Engine& operator=(const T30Engine&) = delete;

    // ---- tick and reception
    // One state machine step, then the oldest queued IFP (the caller owns it), or null.
    IFPData* Step();
    void ReceiveIFP(IFPData* ifp);
    void OnHDLCFrame(const uint8_t* frame, int length);
    void ProcessFrames();

    // ---- timers (milliseconds, 20 ms per tick)
    void TickTimers();
    // True when the timer exceeds the limit; it then restarts.
    bool TimerExpired(int timer, uint32_t limit);
    void ResetTimer(int timer);
    uint32_t GetTimer(int timer) const;
    void AddTimer(int timer, uint32_t ms);

    // ---- roles and state
    void StartReceiving();
    void SetState(int state) { engineState = state; }
    int GetState() const { return engineState; }
    int GetRecState() const { return recState; }
    UDPTLStack* GetStack() const { return stack; }
    void SetPageCount(uint32_t n) { pageCount = n; }
    uint32_t GetPageCount() const { return pageCount; }
    void SetMorePages(bool on) { morePages = on; }
    bool GetMorePages() const { return morePages; }
    void SetSender(bool on) { sender = on; }
    bool IsSender() const { return sender; }
    bool GetSuccess() const { return success; }
    int GetDISCounter() const { return disCounter; }
    // The identity (TSI or CSI) the peer sent last, in reading order without padding.
    const std::string& GetRemoteIdentity() const { return remoteIdentity; }
    // IFPs queued and not yet handed out.
    int GetQueuedCount() const { return int(outgoing.size()); }

    // ---- negotiation settings
    void SetRateIndex(int index) { rateIndex = index; }
    int GetRateIndex() const { return rateIndex; }
    void SetECM(bool on) { ecm = on; offerKept = false; }
    bool GetECM() const { return ecm; }
    void SetFine(bool on) { fine = on; offerKept = false; }
    bool GetFine() const { return fine; }
    void SetCoding(int value) { coding = value; offerKept = false; }
    int GetCoding() const { return coding; }
    void SetWidth(int code) { width = code; offerKept = false; }
    int GetWidth() const { return width; }
    void SetLength(int code) { lengthCode = code; offerKept = false; }
    int GetLength() const { return lengthCode; }
    void SetScanTime(int ms) { scanTime = ms; offerKept = false; }
    int GetScanTime() const { return scanTime; }
    void SetDISRateCode(int code) { disRateCode = code; }
    int GetDISRateCode() const { return disRateCode; }
    void SetSendIdentity(bool on) { sendIdentity = on; }
    void SetToleratedTraining(bool on) { tcfTolerance = on; }
    uint8_t GetXBit() const { return xBit; }

    // ---- tables
    static int BitRate(int index);
    int BitRate() const { return BitRate(rateIndex); }
    static int WidthPixels(int code);
    static int ScanTimeCode(int ms);
    static int ScanTimeFromCode(int code);
    static int DCSRateCode(int index);
    static int RateIndexFromDCS(int code);
    static int RateIndexFromDIS(int code);
    static int LongTrainingIndicator(int index);
    static int ShortTrainingIndicator(int index);
    static int DataValue(int index);
    // One step down the rate table; false (index 0) below 2400 bit/s.
    bool FallBack();
    static uint8_t ReverseBits(uint8_t octet);

    // ---- frames
    void SendFrame(uint8_t fcf, const uint8_t* fif, int fifLength, bool final, bool noX, bool v21);
    void SendFrameIFP(uint8_t fcf, const uint8_t* fif, int fifLength, bool final, bool noX, bool v21);
    void SendHDLCData(const uint8_t* octets, int length, bool fcs, bool v21);
    void SendFCSOK(bool v21);
    void SendSigEnd(bool v21, uint16_t marker);
    void SendIndicator(int value);
    // 20 octets: the identity text in T.30 order (right-justified in 20 blank-padded characters,
    // last character first, each octet bit-reversed).
    void MakeIdentityField(uint8_t field[20]) const;
    static std::string ReadIdentityField(const uint8_t* field, int length);
    // The 4 FIF octets of a DIS (receiver) or DCS (sender).
    void SetMask(uint8_t fif[4]);
    // Reads a received DIS (sender) or DCS (receiver).
    void GetMask(const uint8_t* fif, int length);

    // ---- page data
    bool WritePage(const uint8_t* octets, uint32_t length);
    uint32_t ReadPage(uint8_t* buffer, uint32_t n);
    uint32_t GetPageFill() const { return uint32_t(ring.size() - ringRead); }
    void SendNonECMData(const uint8_t* octets, int length, bool last, uint16_t marker);
    void SendNonECMSigEnd();
    void SendECMFrame(int n);
    void SendPostPage();
    void OnNonECMDataEnd();
    int GetECMFrameCount() const { return ecmFrameCount; }
    int GetECMFrameLength(int n) const;
    const uint8_t* GetECMFrame(int n) const;
    // Octets held for the received frames, the non-ECM data and the page ring.
    size_t GetHeldCapacity() const;

    // printf-style, through the stack's log at debug level 2.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    void StepSender();
    void StepReceiver();
    void Queue(IFPData* ifp);
    void QueueDataIFP(int rate, uint8_t fieldType, const uint8_t* octets, int length, uint16_t marker);
    void SendDCSBurst();
    void SendDISBurst();
    void SendTCF();
    void SendNonECMImage();
    void SendECMImage();
    void BuildECMBlock();
    void OnPPS(const uint8_t* fif, int length);
    void OnPPR(const uint8_t* fif, int length, bool ctr);
    void DeliverPage();
    void AppendNonECM(const uint8_t* octets, int length);
    void LogOctets(const char* prefix, const uint8_t* octets, int length);
    int FastRate() const { return DataValue(rateIndex); }
    bool Admitted() const;

    UDPTLStack* stack;
    int64_t activity = 0;
    bool eom = false;
    bool success = false;

    // negotiation
    int scanTime = 40;
    int width = 0;
    int lengthCode = 1;
    int coding = 0;
    bool fine = true;
    bool ecm = true;
    // What the receiver offers in its DIS, kept from its first one: a DCS narrows the fields
    // above to what the sender chose for its pages, and a DIS sent again after EOM offers the
    // receiver's own capabilities, not the last page's format.
    struct offer {
        int scanTime, width, lengthCode, coding;
        bool fine, ecm;
    };
    bool offerKept = false;
    offer receiverOffer{};
    bool sendIdentity = true;
    int rateIndex = 8;
    int disRateCode = 13;
    bool tcfTolerance = true;
    uint8_t xBit = 0;

    int ecmFrameIndex = 0;
    int postPageCount = 0;
    int fttCount = 0;
    uint8_t blockCount = 0;
    uint32_t pageCount = 0;
    bool morePages = false;
    bool sender = false;

    // received HDLC frames
    std::vector<std::vector<uint8_t>> frames;
    int frameCount = 0;
    int recState = 0;
    int engineState = 0;
    bool frameCut = false;

    std::deque<std::unique_ptr<IFPData>> outgoing;
    uint8_t pprCount = 0;

    // page ring: octets from ringRead to the end are held
    std::vector<uint8_t> ring;
    size_t ringRead = 0;

    // ECM block
    std::vector<std::vector<uint8_t>> ecmFrames;
    int ecmFrameCount = 0;
    uint8_t lastMap[32] = {};

    uint32_t timers[T30_TIMERS] = {};
    int disCounter = 0;
    std::vector<uint8_t> nonEcm;
    bool nonEcmCut = false;
    bool ppsNull = false;
    std::string remoteIdentity;
    bool idleAfterDCN = false;
};

} // namespace vq
