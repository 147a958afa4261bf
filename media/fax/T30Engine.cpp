// The T.30 engine's state machine, the reception of IFPs and the frame dispatcher. Frames and
// negotiation are in T30Frames.cpp, training, page data and ECM blocks in T30PageData.cpp.
#include "media/fax/T30Engine.h"

#include "media/fax/UDPTLStack.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace vq {

T30Engine::T30Engine(UDPTLStack* owner) : stack(owner)
{
    activity = frameworkTime();
}

T30Engine::~T30Engine() = default;

bool T30Engine::Admitted() const
{
    return stack && stack->GetDebugLevel() == 2;
}

void T30Engine::Log(const char* format, ...)
{
    if (!Admitted() || !format)
        return;
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    vq::Log(stack, "%s", line);
}

void T30Engine::LogOctets(const char* prefix, const uint8_t* octets, int length)
{
    if (!Admitted())
        return;
    std::string text = prefix;
    char hex[8];
    for (int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02X ", octets[i]);
        text += hex;
        if (text.size() > 1024) {
            text += "...";
            break;
        }
    }
    vq::Log(stack, "%s", text.c_str());
}

size_t T30Engine::GetHeldCapacity() const
{
    size_t n = ring.capacity() + nonEcm.capacity();
    for (const auto& f : frames)
        n += f.capacity();
    for (const auto& f : ecmFrames)
        n += f.capacity();
    return n;
}

// ---- timers ---------------------------------------------------------------------------------------

void T30Engine::TickTimers()
{
    for (uint32_t& t : timers)
        t += 20;
}

bool T30Engine::TimerExpired(int timer, uint32_t limit)
{
    if (timer < 0 || timer >= T30_TIMERS || timers[timer] <= limit)
        return false;
    timers[timer] = 0;
    return true;
}

void T30Engine::ResetTimer(int timer)
{
    if (timer >= 0 && timer < T30_TIMERS)
        timers[timer] = 0;
}

uint32_t T30Engine::GetTimer(int timer) const
{
    return timer >= 0 && timer < T30_TIMERS ? timers[timer] : 0;
}

void T30Engine::AddTimer(int timer, uint32_t ms)
{
    if (timer >= 0 && timer < T30_TIMERS)
        timers[timer] += ms;
}

// ---- roles ----------------------------------------------------------------------------------------

void T30Engine::StartReceiving()
{
    sender = false;
    engineState = 32;
    disCounter = 0;
    offerKept = false;
}

void T30Engine::Queue(IFPData* ifp)
{
    outgoing.emplace_back(ifp);
}

// ---- step -----------------------------------------------------------------------------------------

IFPData* T30Engine::Step()
{
    if (sender)
        StepSender();
    else
        StepReceiver();
    if (outgoing.empty())
        return nullptr;
    std::unique_ptr<IFPData> head = std::move(outgoing.front());
    outgoing.pop_front();
    IFPData* copy = head->Copy();
    Log("EngineState: %d", engineState);
    return copy;
}

void T30Engine::StepSender()
{
    switch (engineState) {
    case 0:
        SendIndicator(T38_IND_NO_SIGNAL);
        ResetTimer(1);
        engineState = 2;
        break;
    case 2:
        // T1: a receiver that never answers ends the call.
        if (TimerExpired(1, 35000)) {
            Log("T1 timeout");
            idleAfterDCN = true;
            engineState = 1;
        }
        break;
    case 4:
        if (BitRate() == 0) {
            Log("No data rate in common");
            engineState = 1;
            break;
        }
        SendDCSBurst();
        engineState = 5;
        break;
    case 5:
        SendTCF();
        engineState = 16;
        break;
    case 6:
        if (TimerExpired(12, 16000)) {
            Log("Resending DCS");
            engineState = 4;
        }
        break;
    case 7:
        Log("ShortTraining");
        SendIndicator(ShortTrainingIndicator(rateIndex));
        engineState = 8;
        break;
    case 8:
        if (ecm)
            SendECMImage();
        else
            SendNonECMImage();
        break;
    case 19:
        if (outgoing.empty())
            SendPostPage();
        break;
    case 9:
        if (TimerExpired(10, 30000)) {
            SendPostPage();
            ++postPageCount;
            if (postPageCount > 3)
                engineState = 1;
        }
        break;
    case 12:
        if (TimerExpired(4, 3000)) {
            Log("Sending RR");
            SendIndicator(T38_IND_V21_PREAMBLE);
            SendFrame(T30_RR, nullptr, 0, true, false, true);
        }
        if (TimerExpired(5, 60000)) {
            Log("T5 timeout");
            engineState = 1;
        }
        break;
    case 1:
        Log("Sending DCN");
        SendIndicator(T38_IND_V21_PREAMBLE);
        SendFrame(T30_DCN, nullptr, 0, true, false, true);
        engineState = 0;
        if (idleAfterDCN) {
            // The call is over: the engine waits idle instead of calling again.
            idleAfterDCN = false;
            sender = false;
        }
        stack->OnFaxDone(success);
        break;
    default:  // 16, 20: waiting
        break;
    }
}

void T30Engine::StepReceiver()
{
    switch (engineState) {
    case 32:
        ResetTimer(4);
        SendIndicator(T38_IND_NO_SIGNAL);
        SendIndicator(T38_IND_CED);
        engineState = 33;
        break;
    case 33:
        if (TimerExpired(4, 3000))
            engineState = 30;
        break;
    case 30:
        ResetTimer(2);
        SendDISBurst();
        engineState = 31;
        break;
    case 31:
        if (TimerExpired(2, 6000)) {
            Log("DIS Counter: %d", disCounter);
            ++disCounter;
            engineState = disCounter >= 5 ? 1 : 30;
        }
        break;
    case 35:
        Log("Sending CFR");
        SendIndicator(T38_IND_V21_PREAMBLE);
        SendFrame(T30_CFR, nullptr, 0, true, false, true);
        engineState = 37;
        break;
    case 36:
        Log("Sending FTT");
        SendIndicator(T38_IND_V21_PREAMBLE);
        SendFrame(T30_FTT, nullptr, 0, true, false, true);
        engineState = 30;
        break;
    case 37:
        Log("Short Training Received");
        if (ecm) {
            for (auto& f : ecmFrames)
                f.clear();
            pprCount = 0;
            stack->OnReceiveECMImage(this);
        } else {
            stack->OnReceiveNonECMImage(this);
        }
        engineState = 38;
        break;
    case 38:
        if (frameworkTime() - activity > 90) {
            Log("No activity, let's disconnect");
            engineState = 1;
        }
        break;
    case 40:
        Log("Sending MFC");
        SendIndicator(T38_IND_V21_PREAMBLE);
        SendFrame(T30_MCF, nullptr, 0, true, false, true);
        success = true;
        if (!ppsNull)
            DeliverPage();
        // After EOM both terminals return to phase B: the called terminal sends DIS again and
        // the next page comes with its own DCS and training.
        if (eom)
            disCounter = 0;
        engineState = eom ? 30 : 37;
        break;
    case 1:
        Log("Sending DCN");
        SendIndicator(T38_IND_V21_PREAMBLE);
        SendFrame(T30_DCN, nullptr, 0, true, false, true);
        engineState = 0;
        stack->OnFaxDone(success);
        break;
    default:  // 0 idle, 34 and 39 wait for the dispatcher
        break;
    }
}

// ---- reception ------------------------------------------------------------------------------------

void T30Engine::ReceiveIFP(IFPData* ifp)
{
    if (!ifp)
        return;
    Log("EngineState: %d, RecState: %d", engineState, recState);
    if (ifp->IsIndicator()) {
        if (ifp->GetType() == LongTrainingIndicator(rateIndex) && engineState == 34) {
            Log("Long Training Indicator Received");
        } else if (ifp->GetType() == T38_IND_NO_SIGNAL && recState == 4) {
            recState = 0;
            Log("T4 NonEcm Received");
            OnNonECMDataEnd();
        }
        return;
    }
    for (int i = 0; i < ifp->GetFieldCount(); ++i) {
        const uint8_t type = ifp->GetFieldType(i);
        const uint8_t* data = ifp->GetFieldData(i);
        const int length = data ? int(ifp->GetFieldLength(i)) + 1 : 0;
        switch (type) {
        case T38_FIELD_HDLC_FCS_BAD:
        case T38_FIELD_HDLC_FCS_BAD_SIG_END:
            recState = 2;
            break;
        case T38_FIELD_HDLC_FCS_OK:
        case T38_FIELD_HDLC_FCS_OK_SIG_END:
            if (recState == 1) {
                if (frameCount >= T30_FRAME_SLOTS - 1)
                    Log("Dropping HDLC packets. Limit exceeded");
                else
                    ++frameCount;
            }
            recState = type == T38_FIELD_HDLC_FCS_OK_SIG_END ? 3 : 2;
            break;
        case T38_FIELD_HDLC_SIG_END:
            recState = 3;
            break;
        case T38_FIELD_T4_NON_ECM_DATA:
        case T38_FIELD_T4_NON_ECM_SIG_END:
            if (length > 0) {
                if (recState == 0) {
                    nonEcm.clear();
                    nonEcmCut = false;
                    recState = 4;
                }
                AppendNonECM(data, length);
                activity = frameworkTime();
                if (Admitted()) {
                    char prefix[40];
                    std::snprintf(prefix, sizeof prefix, "T4 NonEcm [%d]: ", int(nonEcm.size()));
                    LogOctets(prefix, data, length);
                }
            }
            if (type == T38_FIELD_T4_NON_ECM_SIG_END) {
                recState = 0;
                Log("T4 NonEcm Received");
                OnNonECMDataEnd();
            }
            break;
        case T38_FIELD_HDLC_DATA:
            if (recState == 0 || recState == 2) {
                recState = 1;
                if (frames.size() <= size_t(frameCount))
                    frames.resize(size_t(frameCount) + 1);
                frames[size_t(frameCount)].clear();
                frameCut = false;
            }
            if (recState == 1 && length > 0) {
                std::vector<uint8_t>& f = frames[size_t(frameCount)];
                const size_t room = size_t(T30_FRAME_CAPACITY) - std::min(f.size(), size_t(T30_FRAME_CAPACITY));
                if (size_t(length) > room && !frameCut) {
                    Log("HDLC frame cut at %d octets", T30_FRAME_CAPACITY);
                    frameCut = true;
                }
                f.insert(f.end(), data, data + std::min(size_t(length), room));
            }
            activity = frameworkTime();
            break;
        default:
            break;
        }
        if (recState == 3) {
            if (Admitted())
                for (int k = 0; k < frameCount; ++k)
                    LogOctets("HDLC Received: ", frames[size_t(k)].data(), int(frames[size_t(k)].size()));
            ProcessFrames();
            frameCount = 0;
            recState = 0;
            // The batch's storage goes with it: a peer's long frames are not kept between batches.
            frames.clear();
        }
    }
}

void T30Engine::ProcessFrames()
{
    const int n = frameCount;
    for (int k = 0; k < n && size_t(k) < frames.size(); ++k) {
        // A frame handler may reuse the slot; work on a copy.
        const std::vector<uint8_t> frame = frames[size_t(k)];
        OnHDLCFrame(frame.data(), int(frame.size()));
    }
}

void T30Engine::OnHDLCFrame(const uint8_t* frame, int length)
{
    if (!frame || length < 1 || frame[0] != 0xFF) {
        Log("Wrong HDLC Address Field");
        return;
    }
    if (length < 2 || (frame[1] != 0xC0 && frame[1] != 0xC8)) {
        Log("Wrong HDLC Control Field");
        return;
    }
    if (length < 3) {
        Log("Unknown FCF");
        return;
    }
    const uint8_t whole = frame[2];
    const uint8_t fcf = whole & 0x7F;
    const uint8_t* fif = frame + 3;
    const int fifLength = length - 3;
    switch (whole) {
    case T30_DIS:
        Log("DIS detected");
        xBit = 0x80;
        stack->OnDISReceived(this);
        if (engineState == 2) {
            GetMask(fif, fifLength);
            engineState = 4;
        } else {
            Log("DIS counter: %d", disCounter);
            ++disCounter;
            engineState = disCounter >= 5 ? 1 : 4;
        }
        return;
    case T30_CSI:
        Log("CSI detected");
        remoteIdentity = ReadIdentityField(fif, fifLength);
        return;
    case T30_NSF:
        Log("NSF detected");
        return;
    case T30_FCD: {
        if (fifLength < 1)
            return;
        const int n = ReverseBits(fif[0]);
        if (length > T30_ECM_FRAME_CAPACITY) {
            Log("ECM Frame %d refused: %d octets", n, length);
            return;
        }
        if (ecmFrames.size() <= size_t(n))
            ecmFrames.resize(size_t(n) + 1);
        ecmFrames[size_t(n)].assign(frame, frame + length);
        Log("ECM Frame %d Received", n);
        return;
    }
    case T30_RCP:
        if (engineState == 38) {
            Log("ECM Partial Page Received");
            engineState = 39;
        }
        return;
    default:
        break;
    }
    switch (fcf) {
    case T30_TSI:
        Log("TSI detected");
        remoteIdentity = ReadIdentityField(fif, fifLength);
        break;
    case T30_DCS:
        Log("DCS detected");
        stack->OnDCSReceived(this);
        if (engineState == 31 || engineState == 38) {
            GetMask(fif, fifLength);
            engineState = 34;
        }
        break;
    case T30_FTT:
        Log("FTT detected");
        stack->OnFTTReceived(this);
        engineState = 4;
        if (++fttCount >= 3) {
            fttCount = 0;
            if (!FallBack())
                engineState = 1;
        }
        break;
    case T30_CFR:
        Log("CFR detected");
        if (engineState == 6)
            engineState = 7;
        else
            Log("I'll ignore it");
        break;
    case T30_CRP:
        Log("CRP detected");
        if (engineState == 6)
            engineState = 4;
        else
            Log("I'll ignore it");
        break;
    case T30_MCF:
        Log("MCF detected");
        if (engineState == 9 || engineState == 12) {
            if (GetPageFill() > 0) {
                engineState = 7;
            } else {
                ++pageCount;
                blockCount = 0;
                if (morePages) {
                    stack->OnSendNewPage();
                    engineState = 7;
                } else {
                    success = true;
                    engineState = 1;
                }
            }
        }
        break;
    case T30_RTP:
        Log("RTP detected");
        if (engineState == 9) {
            ++pageCount;
            blockCount = 0;
            if (morePages) {
                stack->OnSendNewPage();
                engineState = 5;
            } else {
                success = true;
                engineState = 1;
            }
        }
        break;
    case T30_RTN:
        Log("RTN detected");
        if (engineState == 9)
            engineState = 5;
        break;
    case T30_RNR:
        Log("RNR detected");
        engineState = 12;
        ResetTimer(5);
        ResetTimer(4);
        break;
    case T30_PPR:
        Log("PPR detected");
        OnPPR(fif, fifLength, false);
        break;
    case T30_CTR:
        Log("PPR detected");
        OnPPR(fif, fifLength, true);
        break;
    case T30_EOM:
    case T30_EOP:
    case T30_MPS:
        if (fcf == T30_EOM) {
            Log("EOM detected");
            eom = true;
        } else if (fcf == T30_EOP) {
            Log("EOP detected");
            eom = false;
        } else {
            Log("MPS detected");
        }
        if (engineState == 38) {
            ppsNull = false;
            morePages = fcf == T30_MPS;
            engineState = 40;
        }
        break;
    case T30_DCN:
        Log("DCN detected");
        engineState = 0;
        stack->OnFaxDone(success);
        break;
    case T30_PPS:
        OnPPS(fif, fifLength);
        break;
    default:
        Log("Unknown FCF");
        break;
    }
}

} // namespace vq
