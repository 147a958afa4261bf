#pragma once
// The element of an agent "freepbx" layer (type key "freepbx"), which sits on a SIP layer. Its
// parameters are yes/no set-up questions that the editor asks as a chain when the element is
// placed; the answers are kept and saved with the element.
#include "elements/networkElement.h"

#include <functional>
#include <string>

namespace vq {

class freePBXElement : public networkElement {
public:
    freePBXElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "freepbx"; }

    static const char* const buildQuestion;
    static const char* const srtpQuestion;
    static const char* const tlsQuestion;
    static const char* const tcpQuestion;

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool validate(std::string& error) override;
    // On a sip element, whatever it carries already.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // The first of the set-up questions; each question's row links the next one for either answer.
    paramRef getFirstQuestion() const { return firstQuestion; }
    // Asks the chain from the first question, storing each answer as "1" or "0". ask answers 1
    // for yes, 0 for no and anything else when the user cancelled, which ends the chain. The
    // number of questions answered.
    int askSetupQuestions(const std::function<int(const std::string& question)>& ask);

private:
    bool* answerOf(const std::string& question);

    paramRef firstQuestion;
    bool buildStack = false;
    bool enableSrtp = false;
    bool enableTls = false;
    bool enableTcp = false;
};

} // namespace vq
