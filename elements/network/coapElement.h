#pragma once
// The element of a "coap" layer: a CoAP client and server over a udp or dtls element. Its six
// actions send GET and POST requests through the agent; the responses to them are shown when
// Show_Data is on.
#include "elements/networkElement.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class coapElement : public networkElement {
public:
    coapElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "coap"; }

    std::string getDisplayName() override;
    // Phase 5: Url and Post_Readouts.
    void pushSettings(int phase, replyCallback callback) override;
    // On a udp or dtls element (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;
    // The common actions followed by the six CoAP actions, then the base stop.
    bool stop(replyCallback callback) override;
    bool validate(std::string& error) override;
    // "new/" quoted name, quoted parent (or none), "coap" and the quoted Forward_List.
    std::string buildNewCommand() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // GETs while Url is set, POSTs while Url and Post_Value are; nothing else.
    bool isActionAvailable(const queryParam& action) override;
    // Shows a "response" to one of the element's own requests through the message hook.
    bool onEvent(const std::string& text) override;

    // The actions: true when the agent answered with a request token, which is kept.
    bool getConfirmable();
    bool getNonConfirmable();
    bool getConfirmableObserve();
    bool getNonConfirmableObserve();
    bool postConfirmable();
    bool postNonConfirmable();

    std::vector<std::string> getTokens();

    // Responses kept for a token the element does not know yet, at most this many.
    static constexpr size_t maxEarlyResponses = 16;

private:
    struct response {
        std::string token, code, data;
    };
    bool request(const std::string& action, bool post);
    void show(const response& r);

    std::string forwardList;
    std::string url;
    std::string postValue;
    std::atomic<bool> showData{false};
    bool postReadouts = false;
    // Written by the actions (editor thread), read by onEvent (event thread).
    std::mutex tokenLock;
    std::vector<std::string> tokens;
    // A response can overtake the reply that names its token: it waits here for that reply.
    std::deque<response> earlyResponses;
};

} // namespace vq
