// Server transactions (RFC 3261 §17.2): a request that arrives again, because its answer was lost,
// is answered with the last answer sent for it, not dispatched a second time. While the request is
// in the table its newest answer there is repeated; once its dialog has ended and the table let go
// of it, a copy of its final answer kept for 32 s (64 times T1, RFC 3261 Timer J) serves.
#include "core/util/platform.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <memory>

namespace vq {

namespace {

constexpr uint32_t keptAnswerMs = 32000;
constexpr size_t keptAnswersMax = 512;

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
    auto* message = new XPMessage(this, nullptr);
    message->SetData(answer.text.data(), uint32_t(answer.text.size()));
    message->SetAddress(answer.address);
    message->SetPort(answer.port);
    message->SetTransport(answer.transport);
    if (GetSharedTimer()) {
        SendData(message, true);
        delete message;
    } else {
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
            break;
        }
        return true;
    }
    const uint32_t now = tickCount();
    keptAnswers.erase(std::remove_if(keptAnswers.begin(), keptAnswers.end(),
                                     [&](const keptAnswer& k) { return int32_t(now - k.until) >= 0; }),
                      keptAnswers.end());
    for (auto it = keptAnswers.rbegin(); it != keptAnswers.rend(); ++it)
        if (it->key == key) {
            Log(this, "Repeated request of an ended transaction answered again");
            sendKept(*it);
            return true;
        }
    return false;
}

void SipEndPoint::OnTransactionRemoved(XPTransaction* t)
{
    // A final answer that went out is kept for a repeat of its request.
    if (!t || !t->IsOutgoing() || t->IsRequest() || t->GetReplyCode() < 200 || t->GetSendingsMade() == 0 ||
        t->IsSuppressed())
        return;
    std::string key;
    if (!transactionKey(t, key))
        return;
    std::unique_ptr<XPMessage> built(t->BuildMessage());
    if (keptAnswers.size() >= keptAnswersMax)
        keptAnswers.erase(keptAnswers.begin());
    keptAnswers.push_back({std::string(reinterpret_cast<const char*>(built->GetDataBytes()), built->GetDataLength()),
                           built->GetAddress(), built->GetPort(), built->GetTransport(), key,
                           tickCount() + keptAnswerMs});
}

} // namespace vq
