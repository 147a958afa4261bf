#include "elements/network/coapElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/elementActions.h"
#include "elements/parameterNumber.h"

#include <algorithm>

namespace vq {

namespace {

bool isGet(const std::string& action) {
    return action == "GetConfirmable" || action == "GetNonConfirmable" || action == "GetConfirmableObserve" ||
           action == "GetNonConfirmableObserve";
}

bool isPost(const std::string& action) {
    return action == "PostConfirmable" || action == "PostNonConfirmable";
}

} // namespace

coapElement::coapElement(clientIf* client, const std::string& name) : networkElement("coap", client, true) {
    setName(name);
    setDefaultPorts(5683, 5683, 5684, 5684);
    coapElement::stop(nullptr);
    declare("Url", initParam::text);
    declare("Post_Value", initParam::text);
    declare("Forward_List", initParam::text);
    declare("Show_Data", initParam::boolean);
    declare("Post_Readouts", initParam::boolean);
}

std::string coapElement::getDisplayName() {
    return "CoAP";
}

void coapElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Url", url, callback);
        setRuntimeParameter("Post_Readouts", postReadouts ? "1" : "0", callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool coapElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if ((type == "udp" || type == "dtls") && (!exclusive || candidate->getChildren().empty())) return true;
    }
    return networkElement::canAttach(candidate, exclusive);
}

bool coapElement::stop(replyCallback callback) {
    resetActions();
    appendActionWords(*this, "coapElement", actionMoment::constructionAndStop,
                      [](const std::string& word) -> actionHandler {
                          const bool post = isPost(word);
                          return [word, post](networkElement* e) {
                              return static_cast<coapElement*>(e)->request(word, post);
                          };
                      });
    return networkElement::stop(callback);
}

bool coapElement::validate(std::string&) {
    return true;
}

std::string coapElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " " + quoteCommandWord("coap") + " " +
           quoteCommandWord(forwardList);
}

bool coapElement::setParameter(const std::string& paramName, const std::string& value) {
    for (auto [name, text] : {std::pair{"Url", &url}, {"Forward_List", &forwardList}, {"Post_Value", &postValue}})
        if (paramName == name) {
            *text = value;
            return true;
        }
    if (paramName == "Show_Data") {
        bool on = false;
        if (!storeFlag(value, on)) return false;
        showData = on;
        return true;
    }
    if (paramName == "Post_Readouts") return storeFlag(value, postReadouts);
    return networkElement::setParameter(paramName, value);
}

bool coapElement::getParameter(const std::string& paramName, std::string& value) {
    for (auto [name, text] : {std::pair{"Url", &url}, {"Forward_List", &forwardList}, {"Post_Value", &postValue}})
        if (paramName == name) {
            value = *text;
            return true;
        }
    if (paramName == "Show_Data") {
        value = showData ? "1" : "0";
        return true;
    }
    if (paramName == "Post_Readouts") {
        value = postReadouts ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool coapElement::isActionAvailable(const queryParam& action) {
    if (isGet(action.name)) return !url.empty();
    if (isPost(action.name)) return !url.empty() && !postValue.empty();
    return false;
}

bool coapElement::request(const std::string& action, bool post) {
    std::vector<std::string> words{action, url};
    if (post) words.push_back(postValue);
    const std::string reply = query(words, false, nullptr);
    // "<action> <token> (<url>)"; "failed" or nothing when no request went out.
    std::vector<std::string> fields;
    if (reply.empty() || !matchPattern(reply, "# # #", fields) || fields.size() != 3) return false;
    std::vector<response> overtaken;
    {
        std::lock_guard hold(tokenLock);
        tokens.push_back(fields[1]);
        for (auto it = earlyResponses.begin(); it != earlyResponses.end();) {
            if (it->token != fields[1]) {
                ++it;
                continue;
            }
            overtaken.push_back(std::move(*it));
            it = earlyResponses.erase(it);
        }
    }
    for (const response& r : overtaken) show(r);
    return true;
}

void coapElement::show(const response& r) {
    if (messageHookFn && showData)
        messageHookFn(instanceName, "Data Received: [" + r.data + "]\n(code = " + r.code + ", token = " + r.token + ")",
                      messageHookContext, this);
}

bool coapElement::getConfirmable() {
    return request("GetConfirmable", false);
}

bool coapElement::getNonConfirmable() {
    return request("GetNonConfirmable", false);
}

bool coapElement::getConfirmableObserve() {
    return request("GetConfirmableObserve", false);
}

bool coapElement::getNonConfirmableObserve() {
    return request("GetNonConfirmableObserve", false);
}

bool coapElement::postConfirmable() {
    return request("PostConfirmable", true);
}

bool coapElement::postNonConfirmable() {
    return request("PostNonConfirmable", true);
}

std::vector<std::string> coapElement::getTokens() {
    std::lock_guard hold(tokenLock);
    return tokens;
}

bool coapElement::onEvent(const std::string& text) {
    // "<id>/response <token> <code> "<data>"": the data runs from the first quote after the code
    // to the last quote of the text.
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    std::vector<std::string> fields;
    size_t at = slash + 1;
    for (int i = 0; i < 3; ++i) {
        const size_t blank = text.find(' ', at);
        if (blank == std::string::npos) return false;
        fields.push_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    const size_t close = text.rfind('"');
    if (at >= text.size() || text[at] != '"' || close == at) return false;
    const std::string data = text.substr(at + 1, close - at - 1);
    if (!messageHookFn || !showData || fields[0] != "response") return false;
    response r{fields[1], fields[2], data};
    {
        std::lock_guard hold(tokenLock);
        if (std::find(tokens.begin(), tokens.end(), r.token) == tokens.end()) {
            // Perhaps the reply of its request is still on its way: kept, the oldest dropped.
            if (earlyResponses.size() >= maxEarlyResponses) earlyResponses.pop_front();
            earlyResponses.push_back(std::move(r));
            return false;
        }
    }
    show(r);
    return true;
}

} // namespace vq
