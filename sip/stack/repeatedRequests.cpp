// Server transactions (RFC 3261 §17.2): a request that arrives again, because its answer was lost,
// is answered with the last answer sent for it, not dispatched a second time. While the request is
// in the table its newest answer there is repeated; once its dialog has ended and the table let go
// of it, a copy of its final answer kept for 32 s (64 times T1, RFC 3261 Timer J) serves: every
// copy for its whole time, however many calls end meanwhile, within a bound on their bytes that
// only a rate far above a thousand calls a second reaches.
#include "core/util/platform.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <memory>

namespace vq {

namespace {

constexpr uint32_t keptAnswerMs = 32000;
// The bytes the kept answers may hold (text, key and bookkeeping): at 1,000 calls a second, two
// final answers each, about half of it.
constexpr size_t keptAnswersMaxBytes = size_t(128) << 20;
constexpr size_t keptAnswerOverhead = 128;

size_t keptSize(const std::string& text, const std::string& address, const std::string& key)
{
    return text.size() + address.size() + 2 * key.size() + keptAnswerOverhead;
}

// The branch parameter of the topmost Via, lower-cased; empty when there is none.
std::string topBranch(XPTransaction* t)
{
    const char* via = t->GetHeaderOrCompact("Via", "v", 1);
    if (!via)
        return {};
    const std::string v = via;
    const size_t at = xpFindNoCase(v, ";branch=");
    if (at == std::string::npos)
        return {};
    const size_t from = at + 8;
    const size_t end = v.find_first_of(";, \t", from);
    std::string branch = v.substr(from, end == std::string::npos ? std::string::npos : end - from);
    std::transform(branch.begin(), branch.end(), branch.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return branch;
}

// Call-ID, CSeq and top branch: a request and the answers built for it share them.
bool transactionKey(XPTransaction* t, std::string& key)
{
    const char* callId = t->GetHeaderOrCompact("Call-ID", "i", 1);
    const char* cseq = t->GetHeader("CSeq", 1);
    if (!callId || !cseq)
        return false;
    std::string c = cseq;
    c.erase(std::remove_if(c.begin(), c.end(), [](unsigned char ch) { return ch == ' ' || ch == '\t'; }), c.end());
    std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
    key = std::string(callId) + '\n' + c + '\n' + topBranch(t);
    return true;
}

// The key under which the ACK of a final refusal of our INVITE is kept: the INVITE's Call-ID,
// CSeq and branch, which the ACK shares (RFC 3261 §17.1.1.3) and the refusal's repeats carry.
bool ackKey(XPTransaction* t, std::string& key)
{
    const char* callId = t->GetHeaderOrCompact("Call-ID", "i", 1);
    const char* cseq = t->GetHeader("CSeq", 1);
    if (!callId || !cseq)
        return false;
    key = "ACK\n" + std::string(callId) + '\n' + std::to_string(SipConnection::GetCSeqNumber(t)) + "INVITE\n" + topBranch(t);
    return true;
}

} // namespace

void SipEndPoint::sendCopy(XPTransaction* answer)
{
    std::unique_ptr<XPMessage> built(answer->BuildMessage());
    keptAnswer copy{std::string(reinterpret_cast<const char*>(built->GetDataBytes()), built->GetDataLength()),
                    built->GetAddress(), built->GetPort(), built->GetTransport(), std::string(), 0};
    sendKept(copy);
}

void SipEndPoint::sendKept(const keptAnswer& answer)
{
    // Without a transaction the message-sent hook runs nothing: the answer's dialog took its
    // steps at the first sending.
    auto message = std::make_unique<XPMessage>(this, nullptr);
    message->SetData(answer.text.data(), uint32_t(answer.text.size()));
    message->SetAddress(answer.address);
    message->SetPort(answer.port);
    message->SetTransport(answer.transport);
    if (GetSharedTimer()) {
        // Sent at once, without the output queue and its lock.
        SendData(message.get(), true);
        return;
    }
    std::lock_guard hold(heldCopiesLock);
    heldCopies.push_back(answer);
}

void SipEndPoint::SendHeldOutput()
{
    std::vector<keptAnswer> copies;
    {
        std::lock_guard hold(heldCopiesLock);
        copies.swap(heldCopies);
    }
    for (const keptAnswer& answer : copies) {
        auto* message = new XPMessage(this, nullptr);
        message->SetData(answer.text.data(), uint32_t(answer.text.size()));
        message->SetAddress(answer.address);
        message->SetPort(answer.port);
        message->SetTransport(answer.transport);
        SendData(message, false);
    }
}

bool SipEndPoint::OnRepeatedRequest(XPTransaction* request, XPTransaction* earlier)
{
    const char* method = request->GetMethod();
    // An ACK is never answered; a repeated one only goes.
    if (method && xpEqualNoCase(method, "ACK"))
        return earlier != nullptr;
    std::string key;
    if (!transactionKey(request, key))
        return earlier != nullptr;
    if (earlier) {
        // The newest answer sent for it; none yet (the request still waits for its first
        // answer) leaves the repeat without one.
        const char* callId = request->GetHeaderOrCompact("Call-ID", "i", 1);
        const std::vector<XPTransaction*>* filed = TransactionsWithCallId(callId);
        for (size_t i = filed ? filed->size() : 0; i > 0; --i) {
            XPTransaction* t = (*filed)[i - 1];
            std::string answerKey;
            if (t == earlier || !t->IsOutgoing() || t->IsRequest() || t->GetSendingsMade() == 0 || t->IsSuppressed() ||
                !transactionKey(t, answerKey) || answerKey != key)
                continue;
            Log(this, "Repeated request answered with its last answer %d", t->GetReplyCode());
            BeforeSend(t);
            sendCopy(t);
            return true;
        }
        // No answer filed beside it: either none was sent yet, or the table let go of its final
        // answer before the request itself, and the copy kept of that answer serves.
    }
    dropKeptAnswers(tickCount());
    const auto kept = keptByKey.find(key);
    if (kept == keptByKey.end())
        return earlier != nullptr;
    Log(this, "Repeated request of an ended transaction answered again");
    sendKept(keptAnswers[size_t(kept->second - keptFirst)]);
    return true;
}

void SipEndPoint::dropKeptAnswers(uint32_t now)
{
    // Oldest first: each was kept for the same time after it came.
    while (!keptAnswers.empty() &&
           (int32_t(now - keptAnswers.front().until) >= 0 || keptBytes > keptAnswersMaxBytes)) {
        const keptAnswer& k = keptAnswers.front();
        if (const auto at = keptByKey.find(k.key); at != keptByKey.end() && at->second == keptFirst)
            keptByKey.erase(at);
        keptBytes -= keptSize(k.text, k.address, k.key);
        keptAnswers.pop_front();
        ++keptFirst;
    }
}

bool SipEndPoint::OnStrayReply(XPTransaction* reply)
{
    std::string method, key;
    if (!reply || reply->GetReplyCode() < 300 || !GetCSeqMethod(reply, method) || !xpEqualNoCase(method, "INVITE") ||
        !ackKey(reply, key))
        return false;
    // The ACK still in the table goes again as it is; else the copy kept of it since.
    if (XPTransaction* ack = FindAckForReply(reply); ack && ack->GetSendingsMade() > 0) {
        Log(this, "Repeated %d to our INVITE acknowledged again", reply->GetReplyCode());
        BeforeSend(ack);
        sendCopy(ack);
        return true;
    }
    dropKeptAnswers(tickCount());
    const auto kept = keptByKey.find(key);
    if (kept == keptByKey.end())
        return false;
    Log(this, "Repeated %d to our INVITE acknowledged again", reply->GetReplyCode());
    sendKept(keptAnswers[size_t(kept->second - keptFirst)]);
    return true;
}

void SipEndPoint::OnTransactionRemoved(XPTransaction* t)
{
    // A final answer that went out is kept for a repeat of its request, and so is the ACK of a
    // final refusal of our INVITE for the refusal's repeats.
    if (!t || !t->IsOutgoing() || t->GetSendingsMade() == 0 || t->IsSuppressed())
        return;
    const char* method = t->GetMethod();
    const bool ack = t->IsRequest() && method && xpEqualNoCase(method, "ACK");
    if (!ack && (t->IsRequest() || t->GetReplyCode() < 200))
        return;
    std::string key;
    if (!(ack ? ackKey(t, key) : transactionKey(t, key)))
        return;
    std::unique_ptr<XPMessage> built(t->BuildMessage());
    const uint32_t now = tickCount();
    keptAnswer copy{std::string(reinterpret_cast<const char*>(built->GetDataBytes()), built->GetDataLength()),
                    built->GetAddress(), built->GetPort(), built->GetTransport(), std::move(key), now + keptAnswerMs};
    keptBytes += keptSize(copy.text, copy.address, copy.key);
    keptByKey[copy.key] = keptFirst + keptAnswers.size();
    keptAnswers.push_back(std::move(copy));
    dropKeptAnswers(now);
}

} // namespace vq
