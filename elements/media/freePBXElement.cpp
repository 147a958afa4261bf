#include "elements/media/freePBXElement.h"

#include "elements/parameterNumber.h"

namespace vq {

const char* const freePBXElement::buildQuestion = "Do you want to build a FreePBX extension stack ?";
const char* const freePBXElement::srtpQuestion = "Do you want to enable SRTP ?";
const char* const freePBXElement::tlsQuestion = "Do you want to enable SIP over TLSv1.2 ?";
const char* const freePBXElement::tcpQuestion = "Do you want to enable SIP over TCP ?";

freePBXElement::freePBXElement(clientIf* client, const std::string& name) : networkElement("freepbx", client, false) {
    setName(name);
    paramRef build = declare(buildQuestion, initParam::boolean);
    paramRef srtp = declare(srtpQuestion, initParam::boolean);
    paramRef tls = declare(tlsQuestion, initParam::boolean);
    paramRef tcp = declare(tcpQuestion, initParam::boolean);
    build->setNextIfYes(srtp);
    srtp->setNextIfYes(tls);
    srtp->setNextIfNo(tls);
    tls->setNextIfNo(tcp);
    firstQuestion = build;
    setupQuestions.push_back(build);
}

std::string freePBXElement::getDisplayName() {
    return "FreePBX";
}

bool* freePBXElement::answerOf(const std::string& question) {
    if (question == buildQuestion) return &buildStack;
    if (question == srtpQuestion) return &enableSrtp;
    if (question == tlsQuestion) return &enableTls;
    if (question == tcpQuestion) return &enableTcp;
    return nullptr;
}

bool freePBXElement::setParameter(const std::string& paramName, const std::string& value) {
    if (bool* answer = answerOf(paramName)) return storeFlag(value, *answer);
    return networkElement::setParameter(paramName, value);
}

bool freePBXElement::getParameter(const std::string& paramName, std::string& value) {
    // The answers are saved with the element, so that a reload keeps them.
    if (bool* answer = answerOf(paramName)) {
        value.assign(1, *answer ? '1' : '0');
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool freePBXElement::validate(std::string& error) {
    error.clear();
    return true;
}

bool freePBXElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "sip") return true;
    return networkElement::canAttach(candidate, exclusive);
}

int freePBXElement::askSetupQuestions(const std::function<int(const std::string& question)>& ask) {
    int answered = 0;
    for (paramRef question = firstQuestion; question && ask;) {
        const int answer = ask(question->name);
        if (answer != 0 && answer != 1) break;
        setParameter(question->name, answer ? "1" : "0");
        ++answered;
        question = answer ? question->nextIfYes : question->nextIfNo;
    }
    return answered;
}

} // namespace vq
