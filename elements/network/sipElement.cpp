#include "elements/network/sipElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/elementActions.h"

#include <algorithm>
#include <utility>

namespace vq {

namespace {

using lockGuard = std::lock_guard<std::recursive_mutex>;

bool readFlag(const std::string& value) {
    return toInt(value.c_str()) != 0;
}

std::string flagText(bool on) {
    return on ? "1" : "0";
}

bool isRtpType(const std::string& type) {
    return type == "rtp" || type == "srtp";
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The word of a per-session entry, with the selected-session operation that serves it.
struct sessionWord {
    const char* word;
    bool (sipElement::*operation)(bool abortable);
};

const sessionWord sessionWords[] = {
    {"Answer_Call", &sipElement::answerSelected},
    {"Reject_Call", &sipElement::rejectSelected},
    {"Cancel", &sipElement::cancelSelected},
    {"Remove_Session", &sipElement::byeSelected},
    {"OnHold", &sipElement::holdSelected},
    {"Restore_Media", &sipElement::restoreMediaSelected},
    {"Refer", &sipElement::referSelected},
    {"Reconfig_Session", &sipElement::reconfigSelected},
    {"Send_Info", &sipElement::infoSelected},
    {"Send_Options", &sipElement::optionsSelected},
    {"Send_Message", &sipElement::messageSelected},
    {"Remove_Registration", &sipElement::cancelRegistrationSelected},
    {"Remove_Subscription", &sipElement::terminateSelected},
};

// The text members by parameter name, stored and answered unchanged.
std::string* textMember(const std::string& name, std::string& url, std::string& referUrl, std::string& realm,
                        std::string& displayName, std::string& registrationDb, std::string& password,
                        std::string& content, std::string& contentType) {
    if (name == "URL") return &url;
    if (name == "Refer_URL") return &referUrl;
    if (name == "Realm") return &realm;
    if (name == "Display_Name") return &displayName;
    if (name == "Registration_Db") return &registrationDb;
    if (name == "Authorization_Password") return &password;
    if (name == "Content") return &content;
    if (name == "Content_Type") return &contentType;
    return nullptr;
}

} // namespace

sipElement::sipElement(clientIf* client, const std::string& name) : networkElement("sip", client, true) {
    setName(name);
    // The state of a stopped element; the agent is not asked anything while the element is made.
    resetCallState();
    using k = initParam::kindCode;
    declare("Rtp_Interfaces", k::referenceList);
    declare("Allow_No_Media", k::boolean);
    declare("Auto_Answer", k::boolean);
    declare("URL", k::text);
    declare("Refer_URL", k::text);
    declare("Realm", k::text);
    declare("Proxy", k::text);
    declare("Content", k::text);
    declare("Content_Type", k::text);
    declare("100_Reliability", k::boolean);
    declare("Answer_With_Ringing", k::boolean);
    declare("Register", k::boolean);
    declare("Outbound_Proxy", k::text);
    declare("Username", k::text);
    declare("Display_Name", k::text);
    declare("Authorization_Username", k::text);
    declare("Authorization_Password", k::text, false, true);
    declare("Register_Automatically", k::boolean);
    declare("Direct_IP_To_IP", k::boolean);
    declare("Allow_Registrations", k::boolean);
    declare("Registration_Db", k::text, false, true);
}

bool sipElement::isSessionId(const std::string& text) {
    if (text.empty() || text.size() > 16) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return hexDigitValue(static_cast<unsigned char>(c)) >= 0; });
}

std::string sipElement::getDisplayName() {
    return "SIP";
}

// ---- parameters ------------------------------------------------------------------------------------

bool sipElement::getLinkedElements(std::vector<std::string>& names) {
    lockGuard hold(stateLock);
    names = rtpInterfaces;
    return true;
}

bool sipElement::setParameter(const std::string& paramName, const std::string& value) {
    lockGuard hold(stateLock);
    if (paramName == "Rtp_Interfaces") {
        rtpInterfaces.clear();
        splitList(value, rtpInterfaces);
        return true;
    }
    if (paramName == "No_Events") {
        // A SIP element always receives its events.
        noEvents = false;
        return true;
    }
    if (std::string* member = textMember(paramName, url, referUrl, realm, displayName, registrationDb,
                                          authorizationPassword, content, contentType)) {
        *member = value;
        return true;
    }
    const std::pair<const char*, bool*> flags[] = {
        {"Allow_No_Media", &allowNoMedia},     {"Auto_Answer", &autoAnswer},
        {"Register", &registerOn},             {"Answer_With_Ringing", &answerWithRinging},
        {"100_Reliability", &reliability100},  {"Direct_IP_To_IP", &directIpToIp},
        {"Allow_Registrations", &allowRegistrations}, {"Register_Automatically", &registerAutomatically},
    };
    for (const auto& [flagName, member] : flags)
        if (paramName == flagName) {
            *member = readFlag(value);
            return true;
        }
    if (paramName == "Proxy" || paramName == "Outbound_Proxy") {
        std::string& own = paramName == "Proxy" ? proxy : outboundProxy;
        std::string& other = paramName == "Proxy" ? outboundProxy : proxy;
        own = value;
        if (other.empty()) other = value;
        return true;
    }
    if (paramName == "Username" || paramName == "Authorization_Username") {
        std::string& own = paramName == "Username" ? username : authorizationUsername;
        std::string& other = paramName == "Username" ? authorizationUsername : username;
        own = value;
        if (other.empty()) other = value;
        if (displayName.empty()) displayName = value;
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool sipElement::getParameter(const std::string& paramName, std::string& value) {
    lockGuard hold(stateLock);
    if (paramName == "Rtp_Interfaces") return joinList(rtpInterfaces, value);
    if (std::string* member = textMember(paramName, url, referUrl, realm, displayName, registrationDb,
                                          authorizationPassword, content, contentType)) {
        value = *member;
        return true;
    }
    const std::pair<const char*, bool> flags[] = {
        {"Allow_No_Media", allowNoMedia},     {"Auto_Answer", autoAnswer},
        {"Register", registerOn},             {"Answer_With_Ringing", answerWithRinging},
        {"100_Reliability", reliability100},  {"Direct_IP_To_IP", directIpToIp},
        {"Allow_Registrations", allowRegistrations}, {"Register_Automatically", registerAutomatically},
    };
    for (const auto& [flagName, on] : flags)
        if (paramName == flagName) {
            value = flagText(on);
            return true;
        }
    const std::pair<const char*, const std::string*> texts[] = {
        {"Proxy", &proxy},
        {"Outbound_Proxy", &outboundProxy},
        {"Username", &username},
        {"Authorization_Username", &authorizationUsername},
    };
    for (const auto& [textName, member] : texts)
        if (paramName == textName) {
            value = *member;
            return true;
        }
    return networkElement::getParameter(paramName, value);
}

std::vector<std::string> sipElement::getRtpInterfaces() {
    lockGuard hold(stateLock);
    return rtpInterfaces;
}

void sipElement::collectOtherListed(std::vector<std::string>& listed) {
    if (!link) return;
    std::vector<sipElement*> others;
    {
        localLockGuard hold(link->getElementLock());
        for (const auto& [key, element] : link->getElementMap()) {
            (void)key;
            if (!element || element == this || element->getTypeKey() != "sip") continue;
            if (auto* other = dynamic_cast<sipElement*>(element))
                if (std::find(others.begin(), others.end(), other) == others.end()) others.push_back(other);
        }
    }
    for (sipElement* other : others)
        for (const std::string& name : other->getRtpInterfaces()) listed.push_back(name);
}

void sipElement::tidyRtpInterfaces() {
    if (!link) return;
    std::vector<std::string> own = getRtpInterfaces(), kept;
    for (const std::string& name : own) {
        networkElement* element = link->findElement(name);
        if (element && isRtpType(element->getTypeKey()) && element->getRawName() == name) kept.push_back(name);
    }
    lockGuard hold(stateLock);
    rtpInterfaces = kept;
}

bool sipElement::getChoices(const std::string& paramName, std::vector<std::string>& choices) {
    // The removal rows offer the own list; every other asks for the candidates to add.
    if (paramName.compare(0, 7, "Remove ") == 0) {
        choices = getRtpInterfaces();
        return true;
    }
    choices.clear();
    if (!link) return true;
    std::vector<std::string> listed;
    collectOtherListed(listed);
    const std::vector<std::string> own = getRtpInterfaces();
    std::vector<std::pair<std::string, bool>> rtpElements;   // name, carries video
    {
        localLockGuard hold(link->getElementLock());
        for (const auto& [key, element] : link->getElementMap()) {
            if (!element || !isRtpType(element->getTypeKey()) || element->getRawName() != key) continue;
            std::string mediaType;
            element->getParameter("Media_Type", mediaType);
            rtpElements.push_back({key, mediaType == "1"});
        }
    }
    int freeAudio = 0, freeVideo = 0, ownAudio = 0, ownVideo = 0;
    for (const auto& [name, video] : rtpElements)
        if (!contains(listed, name)) ++(video ? freeVideo : freeAudio);
    for (const std::string& name : own)
        for (const auto& [other, video] : rtpElements)
            if (other == name) {
                ++(video ? ownVideo : ownAudio);
                break;
            }
    for (const auto& [name, video] : rtpElements) {
        if (contains(listed, name) || contains(own, name)) continue;
        if (video ? ownVideo != freeVideo : ownAudio != freeAudio) choices.push_back(name);
    }
    return true;
}

bool sipElement::isParameterEnabled(const initParam& parameter) {
    std::string paramName = parameter.name;
    bool removing = false;
    if (paramName.compare(0, 4, "Add ") == 0) {
        paramName.erase(0, 4);
    } else if (paramName.compare(0, 7, "Remove ") == 0) {
        paramName.erase(0, 7);
        removing = true;
    }
    if (paramName == "Rtp_Interfaces") {
        tidyRtpInterfaces();
        const std::vector<std::string> own = getRtpInterfaces();
        if (removing) return !own.empty();
        if (!link) return false;
        std::vector<std::string> listed;
        collectOtherListed(listed);
        localLockGuard hold(link->getElementLock());
        for (const auto& [key, element] : link->getElementMap())
            if (element && isRtpType(element->getTypeKey()) && !contains(own, element->getRawName()) &&
                !contains(listed, element->getRawName()))
                return true;
        return false;
    }
    lockGuard hold(stateLock);
    if (paramName == "Realm" || paramName == "Proxy" || paramName == "Outbound_Proxy" || paramName == "Username" ||
        paramName == "Display_Name" || paramName == "Register")
        return !directIpToIp;
    if (paramName == "Authorization_Username" || paramName == "Authorization_Password" ||
        paramName == "Register_Automatically")
        return !directIpToIp && registerOn;
    if (paramName == "Registration_Db") return allowRegistrations;
    if (paramName == "No_Events") {
        noEvents = false;
        return false;
    }
    return networkElement::isParameterEnabled(parameter);
}

// ---- layer command, checks and settings ------------------------------------------------------------

std::string sipElement::buildNewCommand() {
    std::string command = "new/" + getName() + " " + getParentName() + " sip";
    for (const std::string& name : getRtpInterfaces()) command += " " + quoteCommandWord(name);
    return command;
}

bool sipElement::validate(std::string& error) {
    const std::vector<std::string> own = getRtpInterfaces();
    bool mediaOptional = false;
    {
        lockGuard hold(stateLock);
        mediaOptional = allowNoMedia;
    }
    if (own.empty() && !mediaOptional) {
        error = "at least one rtp layer is needed";
        return false;
    }
    networkElement* top = getTopElement();
    std::vector<networkElement*> firstFound;
    for (const std::string& name : own) {
        std::vector<networkElement*> found;
        top->findDescendantsByName(name, found);
        if (found.empty()) {
            error = "failed to find rtp stack \"" + name + "\"";
            return false;
        }
        firstFound.push_back(found.front());
    }
    for (size_t i = 0; i < own.size(); ++i)
        if (firstFound[i]->getParent() == getParent()) {
            error = "rtp stack \"" + own[i] + "\" cannot have the same parent as sip stack";
            return false;
        }
    // Each rtp element is read once: its codec list, then each codec entry's two payload types.
    std::vector<int> payloadTypes;
    for (const std::string& name : own) {
        networkElement* rtp = link ? link->findElement(name) : nullptr;
        if (!rtp) continue;
        // Through the element's own parameter interface, so the rtp element reads its list as
        // it guards it.
        std::vector<std::string> codecs;
        std::string text;
        if (rtp->getParameter("Codecs", text)) splitList(text, codecs);
        for (const std::string& codec : codecs) {
            networkElement* entry = rtp->getCodecObject(codec);
            if (!entry) continue;
            std::string rx, tx;
            if (!entry->getParameter("Payload_Type_RX", rx) || !entry->getParameter("Payload_Type_TX", tx)) continue;
            for (int type : {toInt(rx.c_str()), toInt(tx.c_str())})
                if (std::find(payloadTypes.begin(), payloadTypes.end(), type) != payloadTypes.end()) {
                    error = "payload type \"" + std::to_string(type) + "\" in rtp stack \"" + name + "\" is not unique";
                    return false;
                }
            payloadTypes.push_back(toInt(rx.c_str()));
            payloadTypes.push_back(toInt(tx.c_str()));
        }
    }
    return true;
}

void sipElement::pushSettings(int phase, replyCallback callback) {
    std::vector<std::pair<std::string, std::string>> settings;
    bool registering = false;
    {
        lockGuard hold(stateLock);
        if (phase == 4 && allowRegistrations) {
            settings.push_back({"Allow_Registrations", "1"});
            settings.push_back({"Registration_Db", registrationDb});
        }
        if (phase == 5) {
            auto unlessEmpty = [&](const char* settingName, const std::string& value) {
                if (!value.empty()) settings.push_back({settingName, value});
            };
            unlessEmpty("URL", url);
            unlessEmpty("Proxy", proxy);
            unlessEmpty("Realm", realm);
            settings.push_back({"Auto_Answer", flagText(autoAnswer)});
            settings.push_back({"Answer_With_Ringing", flagText(answerWithRinging)});
            settings.push_back({"100_Reliability", flagText(reliability100)});
            unlessEmpty("Username", username);
            unlessEmpty("Display_Name", displayName);
            unlessEmpty("Authorization_Username", authorizationUsername);
            unlessEmpty("Authorization_Password", authorizationPassword);
            settings.push_back({"Refer_URL", referUrl});
            registering = !directIpToIp && registerOn;
        }
    }
    for (const auto& [settingName, value] : settings) setRuntimeParameter(settingName, value, callback);
    if (registering) doRegister(callback);
    networkElement::pushSettings(phase, callback);
}

bool sipElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if ((type == "udp" || type == "tcp" || type == "tls") && (!exclusive || candidate->getChildren().empty()))
            return true;
    }
    return networkElement::canAttach(candidate, exclusive);
}

// ---- actions ---------------------------------------------------------------------------------------

void sipElement::resetCallState() {
    lockGuard hold(stateLock);
    sendTerminate = true;
    setDefaultPorts(5060, 5060, 5061, 5061);
    registered = false;
    resetActions();
    appendActionWords(*this, "sipElement", actionMoment::constructionAndStop, [](const std::string& word) {
        actionHandler handler;
        if (word == "Invite") handler = [](networkElement* e) { return static_cast<sipElement*>(e)->doInvite(nullptr); };
        if (word == "Register")
            handler = [](networkElement* e) { return static_cast<sipElement*>(e)->doRegister(nullptr); };
        if (word == "Subscribe")
            handler = [](networkElement* e) { return static_cast<sipElement*>(e)->doSubscribe(nullptr); };
        if (word == "Publish")
            handler = [](networkElement* e) { return static_cast<sipElement*>(e)->doPublish(nullptr); };
        return handler;
    });
}

bool sipElement::stop(replyCallback callback) {
    resetCallState();
    return networkElement::stop(callback);
}

bool sipElement::isActionAvailable(const queryParam& action) {
    const std::string& word = action.name;
    auto has = [&](const char* part) { return word.find(part) != std::string::npos; };
    lockGuard hold(stateLock);
    const bool withContent = !url.empty() && !content.empty() && !contentType.empty();
    const bool registrar = !directIpToIp && registerOn && !proxy.empty() && !outboundProxy.empty();
    if (word == "Invite" && !url.empty()) return true;
    if (word == "Register" && registrar && !registered && !registerAutomatically) return true;
    if (word == "Subscribe" && withContent) return true;
    if (has("Refer")) return true;
    if (word == "Publish" && withContent) return true;
    for (const char* part : {"Remove_Session", "Answer_Call", "OnHold", "Restore_Media", "Reject_Call", "Cancel",
                             "Reconfig_Session"})
        if (has(part)) return true;
    if ((has("Info") || has("Options") || has("Message")) && withContent) return true;
    if (has("Remove_Registration") && registrar && registered) return true;
    if (has("Remove_Subscription") || has("Remove_Refer") || has("Remove_Publish")) return true;
    return networkElement::isActionAvailable(action);
}

void sipElement::appendSessionEntry(const std::string& word, const std::string& session) {
    for (const sessionWord& row : sessionWords)
        if (word == row.word) {
            auto operation = row.operation;
            addAction(word + " [" + session + "]",
                      [operation](networkElement* e) { return (static_cast<sipElement*>(e)->*operation)(false); });
            return;
        }
}

void sipElement::dropSessionEntry(const std::string& word, const std::string& session) {
    // The bracketed identifier must be the session itself: a session that is part of another
    // one's identifier ("1" in "21") leaves that call's entries alone.
    const std::string folded = toLowerCopy(session);
    for (auto entry = actions.begin(); entry != actions.end(); ++entry) {
        if (!*entry) continue;
        const std::string& entryName = (*entry)->name;
        std::vector<std::string> fields;
        if (!matchPattern(entryName, "# [#]", fields) || fields.size() < 2) continue;
        if (toLowerCopy(fields[1]) == folded && entryName.find(word) != std::string::npos) {
            actions.erase(entry);
            return;
        }
    }
}

bool sipElement::selectedSession(const std::string& entry, std::string& session) {
    std::vector<std::string> fields;
    if (!matchPattern(entry, "# [#]", fields) || fields.size() < 2) return false;
    std::string id = fields[1];
    if (!id.empty() && id.back() == ']') id.pop_back();
    if (!isSessionId(id)) return false;
    session = "0x" + id;
    return true;
}

bool sipElement::runSelected(selectedQuery operation, bool abortable) {
    std::string session;
    if (!selectedSession(getRunningAction(), session)) return false;
    return (this->*operation)(session, abortable);
}

bool sipElement::answerSelected(bool abortable) {
    return runSelected(&sipElement::answerCall, abortable);
}
bool sipElement::rejectSelected(bool abortable) {
    return runSelected(&sipElement::rejectCall, abortable);
}
bool sipElement::cancelSelected(bool abortable) {
    return runSelected(&sipElement::cancel, abortable);
}
bool sipElement::byeSelected(bool abortable) {
    return runSelected(&sipElement::bye, abortable);
}
bool sipElement::holdSelected(bool abortable) {
    return runSelected(&sipElement::onHold, abortable);
}
bool sipElement::restoreMediaSelected(bool abortable) {
    return runSelected(&sipElement::restoreMedia, abortable);
}
bool sipElement::referSelected(bool abortable) {
    return runSelected(&sipElement::refer, abortable);
}
bool sipElement::reconfigSelected(bool abortable) {
    return runSelected(&sipElement::reconfig, abortable);
}
bool sipElement::optionsSelected(bool abortable) {
    return runSelected(&sipElement::options, abortable);
}
bool sipElement::cancelRegistrationSelected(bool abortable) {
    return runSelected(&sipElement::cancelRegistration, abortable);
}

bool sipElement::infoSelected(bool abortable) {
    std::string session;
    if (!selectedSession(getRunningAction(), session)) return false;
    std::string body, type;
    {
        lockGuard hold(stateLock);
        body = content;
        type = contentType;
    }
    return info(session, body, type, abortable);
}

bool sipElement::messageSelected(bool abortable) {
    std::string session;
    if (!selectedSession(getRunningAction(), session)) return false;
    std::string body, type;
    {
        lockGuard hold(stateLock);
        body = content;
        type = contentType;
    }
    return message(session, body, type, abortable);
}

bool sipElement::terminateSelected(bool abortable) {
    bool sendQuery = true;
    {
        lockGuard hold(stateLock);
        sendQuery = sendTerminate;
        sendTerminate = true;
    }
    return terminateEntry(getRunningAction(), sendQuery, abortable);
}

bool sipElement::terminateEntry(const std::string& entry, bool sendQuery, bool abortable) {
    std::string session;
    if (!selectedSession(entry, session)) return false;
    if (sendQuery && !sessionQuery({"Terminate", session}, abortable)) return false;
    const std::string spaced = underscoresToSpaces(entry);
    lockGuard hold(stateLock);
    for (auto it = actions.begin(); it != actions.end(); ++it)
        if (*it && (underscoresToSpaces((*it)->name) == spaced || (*it)->name == entry)) {
            actions.erase(it);
            break;
        }
    return true;
}

bool sipElement::hasSession(const std::string& session) {
    const std::string folded = toLowerCopy(session);
    lockGuard hold(stateLock);
    for (const std::string& known : sessions)
        if (toLowerCopy(known) == folded) return true;
    return false;
}

std::vector<std::string> sipElement::getSessions() {
    lockGuard hold(stateLock);
    return sessions;
}

bool sipElement::isRegistered() {
    lockGuard hold(stateLock);
    return registered;
}

void sipElement::setSessionHook(sessionHook hook) {
    lockGuard hold(stateLock);
    onSession = std::move(hook);
}

void sipElement::setIncomingCallHook(incomingCallHook hook) {
    lockGuard hold(stateLock);
    onIncomingCall = std::move(hook);
}

void sipElement::callSessionHook(const std::string& session, int32_t code, const std::string& detail) {
    sessionHook hook;
    {
        lockGuard hold(stateLock);
        hook = onSession;
    }
    if (hook) hook(session, code, detail);
}

// ---- queries ---------------------------------------------------------------------------------------

bool sipElement::sessionQuery(const std::vector<std::string>& words, bool abortable) {
    return !query(words, abortable, nullptr).empty();
}

bool sipElement::answerCall(const std::string& session, bool abortable) {
    return sessionQuery({"Answer_Call", session}, abortable);
}
bool sipElement::rejectCall(const std::string& session, bool abortable) {
    return sessionQuery({"Reject_Call", session}, abortable);
}
bool sipElement::cancel(const std::string& session, bool abortable) {
    return sessionQuery({"Cancel", session}, abortable);
}
bool sipElement::bye(const std::string& session, bool abortable) {
    return sessionQuery({"Bye", session}, abortable);
}
bool sipElement::onHold(const std::string& session, bool abortable) {
    return sessionQuery({"OnHold", session}, abortable);
}
bool sipElement::restoreMedia(const std::string& session, bool abortable) {
    return sessionQuery({"Restore_Media", session}, abortable);
}
bool sipElement::reconfig(const std::string& session, bool abortable) {
    return sessionQuery({"Reconfig", session}, abortable);
}
bool sipElement::options(const std::string& session, bool abortable) {
    return sessionQuery({"Options", session}, abortable);
}
bool sipElement::cancelRegistration(const std::string& session, bool abortable) {
    return sessionQuery({"Cancel_Registration", session}, abortable);
}
bool sipElement::info(const std::string& session, const std::string& body, const std::string& type,
                      bool abortable) {
    return sessionQuery({"Info", session, body, type}, abortable);
}
bool sipElement::message(const std::string& session, const std::string& body, const std::string& type,
                         bool abortable) {
    return sessionQuery({"Message", session, body, type}, abortable);
}

bool sipElement::refer(const std::string& session, bool abortable) {
    std::string target;
    {
        lockGuard hold(stateLock);
        target = referUrl;
    }
    return sessionQuery({"Refer", session, target, referredBy()}, abortable);
}

std::string sipElement::referredBy() {
    std::string text;
    {
        lockGuard hold(stateLock);
        text = realm.empty() ? username : username + "@" + realm;
    }
    if (!text.empty()) return text;
    networkElement* ip = findAncestorByType("ip");
    return ip ? ip->getRuntimeAddress(nullptr) : std::string();
}

bool sipElement::sendDtmf(const std::string& digits, int32_t durationMs, const std::string& session, bool abortable) {
    return !querySession({"dtmf " + digits + " " + std::to_string(durationMs)}, session, abortable, nullptr).empty();
}

bool sipElement::sendSipRequest(std::string& session, const std::string& method, const std::string& destination,
                                const std::string& proxyText, const std::string& realmText,
                                const std::string& firstExtra, const std::string& secondExtra, int flag) {
    (void)flag;   // the caller waits for the reply: a script needs the session
    std::string viaProxy = proxyText, inRealm = realmText;
    {
        lockGuard hold(stateLock);
        if (directIpToIp && method != "Refer") {
            viaProxy.clear();
            inRealm.clear();
        }
        if (method == "Invite") url = destination;
    }
    std::vector<std::string> words = {method, destination};
    for (const std::string* word : std::initializer_list<const std::string*>{&firstExtra, &secondExtra, &viaProxy, &inRealm})
        if (!word->empty()) words.push_back(*word);
    const std::string reply = query(words, false, nullptr);
    std::vector<std::string> fields;
    if (reply.empty() || !matchPattern(reply, "# # # #", fields) || fields.size() < 4) return false;
    std::string made = toLowerCopy(fields[1]);
    if (!isSessionId(made)) {
        logLine(4, "%s: %s reply without a session identifier ignored", "sipElement::sendSipRequest",
                getRawName().c_str());
        return false;
    }
    if (fields[0] == "msg-mode") {
        if (!isSessionId(fields[3])) {
            logLine(4, "%s: %s reply without a message identifier ignored", "sipElement::sendSipRequest",
                    getRawName().c_str());
            return false;
        }
        made += "/" + fields[3];
    }
    session = made;
    return true;
}

bool sipElement::invite(const std::string& destination, std::string& session, replyCallback callback) {
    (void)callback;
    std::string proxyText, realmText;
    {
        lockGuard hold(stateLock);
        proxyText = proxy;
        realmText = realm;
    }
    const bool placed = sendSipRequest(session, "Invite", destination, proxyText, realmText, "", "", 0);
    callSessionHook(session, -1, std::string());
    lockGuard hold(stateLock);
    addAction("Cancel [" + toUpperCopy(session) + "]",
              [](networkElement* e) { return static_cast<sipElement*>(e)->cancelSelected(false); });
    return placed;
}

bool sipElement::sendRegister(std::string& session, const std::string& proxyText, const std::string& realmText,
                              replyCallback) {
    std::string registrar;
    {
        lockGuard hold(stateLock);
        registrar = outboundProxy.empty() ? proxyText : outboundProxy;
    }
    return sendSipRequest(session, "Register", registrar, proxyText, realmText, "", "", 0);
}

bool sipElement::sendSubscribe(std::string& session, const std::string& target, const std::string& proxyText,
                               const std::string& realmText, const std::string& type, const std::string& body,
                               replyCallback) {
    return sendSipRequest(session, "Subscribe", target, proxyText, realmText, type, body, 0);
}

bool sipElement::sendPublish(std::string& session, const std::string& target, const std::string& proxyText,
                             const std::string& realmText, const std::string& type, const std::string& body,
                             replyCallback) {
    return sendSipRequest(session, "Publish", target, proxyText, realmText, type, body, 0);
}

bool sipElement::doInvite(replyCallback callback) {
    std::string destination, session;
    {
        lockGuard hold(stateLock);
        destination = url;
    }
    return invite(destination, session, callback);
}

bool sipElement::doRegister(replyCallback callback) {
    std::string proxyText, realmText, session;
    {
        lockGuard hold(stateLock);
        proxyText = proxy;
        realmText = realm;
    }
    return sendRegister(session, proxyText, realmText, callback);
}

bool sipElement::doSubscribe(replyCallback callback) {
    std::string target, proxyText, realmText, type, body, session;
    {
        lockGuard hold(stateLock);
        target = url;
        proxyText = proxy;
        realmText = realm;
        type = contentType;
        body = content;
    }
    return sendSubscribe(session, target, proxyText, realmText, type, body, callback);
}

bool sipElement::doPublish(replyCallback callback) {
    std::string target, proxyText, realmText, type, body, session;
    {
        lockGuard hold(stateLock);
        target = url;
        proxyText = proxy;
        realmText = realm;
        type = contentType;
        body = content;
    }
    return sendPublish(session, target, proxyText, realmText, type, body, callback);
}

// ---- events ----------------------------------------------------------------------------------------

bool sipElement::onEvent(const std::string& text) {
    std::vector<std::string> fields;
    if (!matchPattern(text, "#/# # (#)", fields) || fields.size() < 4 || fields[0] != "none") return true;
    const std::string& eventName = fields[1];
    const std::string& session = fields[2];
    std::string detail = fields[3];
    if (!detail.empty() && detail.back() == ')') detail.pop_back();
    if (!isSessionId(session)) {
        logLine(4, "%s: %s event of %s without a session identifier ignored", "sipElement::onEvent",
                eventName.c_str(), getRawName().c_str());
        return true;
    }
    using handler = bool (sipElement::*)(const std::string&, const std::string&);
    static const std::pair<const char*, handler> handlers[] = {
        {"call_established", &sipElement::onCallEstablished},
        {"cancel", &sipElement::onCancelled},
        {"sip_reply", &sipElement::onSipReply},
        {"sip_request", &sipElement::onSipRequest},
        {"onhold", &sipElement::onCallHeld},
        {"restore_media", &sipElement::onMediaRestored},
        {"call_terminated", &sipElement::onCallTerminated},
        {"failed_to_establish", &sipElement::onFailedToEstablish},
        {"call_ringing", &sipElement::onCallRinging},
        {"ringtone", &sipElement::onRingtone},
        {"new_media", &sipElement::onNewMedia},
        {"end_media", &sipElement::onEndMedia},
        {"registered", &sipElement::onRegistered},
        {"unregistered", &sipElement::onUnregistered},
        {"options", &sipElement::onOptions},
        {"info", &sipElement::onInfo},
        {"subscribed", &sipElement::onSubscribed},
    };
    for (const auto& [known, run] : handlers)
        if (eventName == known) return (this->*run)(session, detail);
    return true;
}

std::string sipElement::describeSession(const std::string&) {
    return std::string();
}

bool sipElement::onCallRinging(const std::string& session, const std::string&) {
    incomingCallHook hook;
    {
        lockGuard hold(stateLock);
        setBlinking(true, 500);
        appendSessionEntry("Answer_Call", session);
        appendSessionEntry("Reject_Call", session);
        hook = onIncomingCall;
    }
    if (hook) hook(session);
    return true;
}

bool sipElement::onCallEstablished(const std::string& session, const std::string& detail) {
    {
        lockGuard hold(stateLock);
        dropSessionEntry("Answer_Call", session);
        dropSessionEntry("Reject_Call", session);
        dropSessionEntry("Cancel", session);
        setBlinking(false, 0);
        sessions.push_back(session);
    }
    callSessionHook(session, toInt(detail.c_str()) != 0 ? 8 : 0, std::string());
    lockGuard hold(stateLock);
    appendSessionEntry("Remove_Session", session);
    if (!referUrl.empty()) appendSessionEntry("Refer", session);
    appendSessionEntry("OnHold", session);
    appendSessionEntry("Reconfig_Session", session);
    if (!content.empty() && !contentType.empty())
        for (const char* word : {"Send_Info", "Send_Options", "Send_Message"}) appendSessionEntry(word, session);
    return true;
}

bool sipElement::onCallHeld(const std::string& session, const std::string&) {
    {
        lockGuard hold(stateLock);
        dropSessionEntry("OnHold", session);
        appendSessionEntry("Restore_Media", session);
    }
    callSessionHook(session, 9, std::string());
    return true;
}

bool sipElement::onMediaRestored(const std::string& session, const std::string&) {
    {
        lockGuard hold(stateLock);
        dropSessionEntry("Restore_Media", session);
        appendSessionEntry("OnHold", session);
    }
    callSessionHook(session, 10, std::string());
    return true;
}

bool sipElement::onCallTerminated(const std::string& session, const std::string&) {
    // The entries go without a Terminate query: the agent ended the call already.
    terminateEntry("Remove_Session [" + session + "]", false, false);
    {
        lockGuard hold(stateLock);
        for (const char* word : {"Answer_Call", "OnHold", "Restore_Media", "Refer", "Reject_Call", "Cancel"})
            dropSessionEntry(word, session);
    }
    callSessionHook(session, 5, std::string());
    {
        lockGuard hold(stateLock);
        std::erase(sessions, session);
        setBlinking(false, 0);
    }
    for (const char* word : {"Send_Info", "Reconfig_Session", "Send_Options", "Send_Message"})
        terminateEntry(std::string(word) + " [" + session + "]", false, false);
    return true;
}

bool sipElement::onCancelled(const std::string&, const std::string&) {
    lockGuard hold(stateLock);
    setBlinking(false, 0);
    return true;
}

bool sipElement::onFailedToEstablish(const std::string& session, const std::string&) {
    callSessionHook(session, 7, std::string());
    return true;
}

bool sipElement::onSipReply(const std::string& session, const std::string& detail) {
    std::vector<std::string> fields;
    if (matchPattern(detail, "#,#", fields) && fields.size() >= 2)
        callSessionHook(session, 11, fields[1] + " (" + fields[0] + ")");
    return true;
}

bool sipElement::onSipRequest(const std::string& session, const std::string& detail) {
    callSessionHook(session, 12, detail);
    return true;
}

bool sipElement::onRegistered(const std::string& session, const std::string&) {
    callSessionHook(session, 2, std::string());
    lockGuard hold(stateLock);
    registered = true;
    for (auto it = actions.begin(); it != actions.end(); ++it)
        if (*it && (*it)->name.find("Register") != std::string::npos) {
            actions.erase(it);
            break;
        }
    appendSessionEntry("Remove_Registration", session);
    return true;
}

bool sipElement::onUnregistered(const std::string& session, const std::string&) {
    callSessionHook(session, 3, std::string());
    lockGuard hold(stateLock);
    registered = false;
    return true;
}

bool sipElement::onSubscribed(const std::string& session, const std::string&) {
    callSessionHook(session, 4, std::string());
    lockGuard hold(stateLock);
    appendSessionEntry("Remove_Subscription", session);
    return true;
}

bool sipElement::onRingtone(const std::string&, const std::string&) {
    return true;
}
bool sipElement::onOptions(const std::string&, const std::string&) {
    return true;
}
bool sipElement::onInfo(const std::string&, const std::string&) {
    return true;
}
bool sipElement::onNewMedia(const std::string&, const std::string&) {
    return true;
}
bool sipElement::onEndMedia(const std::string&, const std::string&) {
    return true;
}

bool vyxSipElement::onCallEstablished(const std::string& session, const std::string& detail) {
    return sipElement::onCallEstablished(session, detail);
}

} // namespace vq
