#pragma once
// Helpers of the SIP stack tests: peer texts from tests/sip/data and an endpoint that records
// what its framing hands on instead of queueing it.
#include "sip/stack/XPEndPoint.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vq::siptest {

inline std::string readData(const std::string& name)
{
    std::ifstream in(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct receivedMessage {
    std::string firstLine; // method or "reply <code>"
    std::string callId;
    std::string body;
    std::string source;
};

// Keeps what AcceptReceived sees (and refuses it, so nothing is queued).
class recordingEndPoint : public XPEndPoint {
public:
    recordingEndPoint() : XPEndPoint("test", 5060, 0, -1) {}
    bool AcceptReceived(XPTransaction* t) override
    {
        receivedMessage m;
        m.firstLine = t->GetMethod() ? t->GetMethod() : "reply " + std::to_string(t->GetReplyCode());
        if (const char* c = t->GetHeaderOrCompact("Call-ID", "i", 1))
            m.callId = c;
        if (t->GetContent().GetCount() > 0)
            m.body = t->GetContent().GetBody(0);
        m.source = t->GetAddress() + ":" + std::to_string(t->GetPort());
        received.push_back(m);
        return false;
    }
    std::vector<receivedMessage> received;
};

} // namespace vq::siptest
