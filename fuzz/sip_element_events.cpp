// Feeds arbitrary event texts and query replies to a sip element through a recording link: each
// line is an event text for onEvent, except lines beginning with "?" (the reply the link gives to
// every query from then on, followed by an Invite and a Register through sendSipRequest) and
// lines beginning with "!" (a picked action text, run by every selected-session operation). The
// first byte sets Content, Content_Type and Refer_URL. At the end every entry of the action list
// is asked for and run once.
#include "elements/network/sipElement.h"
#include "tests/elements/fakeLink.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Answers every query with the reply of the input's last "?" line.
class answeringLink : public vq::test::fakeLink {
public:
    std::string query(const std::string& element, const std::vector<std::string>& words, bool, vq::replyCallback,
                      void*) override {
        calls.push_back({"query", element, words});
        return reply;
    }
    std::string reply;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static answeringLink* link = new answeringLink();   // lives to the end of the process
    link->calls.clear();
    link->reply.clear();
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    vq::vyxSipElement sip(link, "s1");
    if (flags & 1) sip.setParameter("Content", "c");
    if (flags & 2) sip.setParameter("Content_Type", "text/plain");
    if (flags & 4) sip.setParameter("Refer_URL", "sip:t@192.0.2.1");
    sip.setSessionHook([&](const std::string& session, int32_t, const std::string&) { (void)sip.hasSession(session); });
    sip.setIncomingCallHook([&](const std::string& session) { (void)sip.hasSession(session); });

    using selected = bool (vq::sipElement::*)(bool);
    static const selected operations[] = {
        &vq::sipElement::answerSelected,       &vq::sipElement::rejectSelected,   &vq::sipElement::cancelSelected,
        &vq::sipElement::byeSelected,          &vq::sipElement::holdSelected,     &vq::sipElement::restoreMediaSelected,
        &vq::sipElement::referSelected,        &vq::sipElement::reconfigSelected, &vq::sipElement::infoSelected,
        &vq::sipElement::optionsSelected,      &vq::sipElement::messageSelected,
        &vq::sipElement::cancelRegistrationSelected, &vq::sipElement::terminateSelected,
    };
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '?') {
            link->reply = line.substr(1);
            std::string session;
            (void)sip.sendSipRequest(session, "Invite", "sip:b@192.0.2.1", "p", "r", "", "", 0);
            (void)sip.doRegister(nullptr);
            (void)sip.invite("sip:c@192.0.2.1", session, nullptr);
        } else if (!line.empty() && line[0] == '!') {
            sip.setRunningAction(line.substr(1));
            for (selected operation : operations) (void)(sip.*operation)(false);
        } else {
            (void)sip.onEvent(line);
        }
    }
    std::vector<std::string> names;
    for (const vq::networkElement::actionRef& action : sip.getActions())
        if (sip.isActionAvailable(*action)) names.push_back(action->name);
    for (const std::string& name : names)
        if (name != "Set_Event_Filter" && name != "Inject_Raw_Data") (void)sip.runAction(name);
    (void)sip.getSessions();
    return 0;
}
