// Sequences of received requests and replies (separated by NUL bytes) go through the receive
// path of an unactivated user agent endpoint that holds one dialog: dispatch, reply handling,
// challenges, Via and Record-Route lists, redirections and the answers they build.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class fuzzDialog : public vq::SipConnection {
public:
    using SipConnection::SipConnection;
    void OnReceivedInviteWithMedia(vq::XPTransaction* t, vq::MediaDescription* media) override
    {
        if (media)
            GenerateInviteTrying(t);
        else
            GenerateInviteNotAcceptable(t);
    }
    void OnReceivedBye(vq::XPTransaction* t) override { GenerateByeOk(t); }
    void OnReceivedCancel(vq::XPTransaction* t) override { GenerateCancelOk(t); }
    void OnReceivedPrack(vq::XPTransaction* t) override { GeneratePrackOk(t); }
    void OnReceivedRegister(vq::XPTransaction* t) override
    {
        bool missing = false;
        if (CheckAuthorization("REGISTER", t, &missing))
            GenerateRegisterOk(t);
        else if (missing)
            GenerateRegisterAuthenticationRequired(t);
    }
};

class fuzzEndPoint : public vq::SipEndPoint {
public:
    fuzzEndPoint() : SipEndPoint("fuzz", 5060, 0, -1)
    {
        SetLocalInterface("127.0.0.1");
        SetLocalAddressText("127.0.0.1");
        SetAdvertisedPort(5060);
        SetAuthorizationUsername("alice");
        SetPassword("s3cret");
        auto* local =
            new vq::MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", 7078, "", nullptr);
        new vq::MediaDescription("telephone-event/8000", "audio", "RTP/AVP", 20, 101, "127.0.0.1", 7078, "0-15",
                                 local);
        SetLocalMedia(local);
    }
    vq::SipConnection* CreateConnection(const char* callId, vq::SipConnection* neighbour) override
    {
        return new fuzzDialog(this, callId, neighbour);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzEndPoint ep;
    ep.SetFixedIds("fuzz-call-1", ";tag=fz1");
    // Inputs of odd length meet a registrar that checks credentials.
    ep.SetForceAuthentication(size % 2 == 1);
    ep.SetRegistrationDb("bob;b0bpass");
    ep.SetRealm("vq.test");
    // One call of ours, as GenerateInvite leaves it, so that replies find a dialog.
    ep.GenerateInvite("sip:bob@192.0.2.20:5070", nullptr, nullptr, 0, false, nullptr, 0, nullptr, nullptr);
    ep.TickQueue();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        std::string message = input.substr(start, end - start);
        if (!message.empty()) {
            ep.OnFramedMessage(message, "192.0.2.20", 5070);
            // Handled on one pass; what the handling queued is stored on the next.
            ep.TickQueue();
            ep.TickQueue();
        }
        start = end + 1;
    }
    return 0;
}
