// The dialog's requests besides INVITE, REGISTER, REFER and BYE (OPTIONS, SUBSCRIBE, NOTIFY, INFO,
// UPDATE, PUBLISH, MESSAGE) and its 200 answers to OPTIONS, SUBSCRIBE and PUBLISH.
#include "core/util/platform.h"
#include "framework/BasicObject.h"
#include "framework/Lock.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <cstdio>

namespace vq {

namespace {

bool given(const char* text) { return text && *text; }

} // namespace

bool SipConnection::GenerateSubscribe()
{
    logHook("GenerateSubscribe");
    XPTransaction* t = BuildRequest("SUBSCRIBE", "Subscribe", -1, nullptr, true);
    if (!t)
        return false;
    if (!eventPackage.empty())
        t->AddLine(std::string(EventName()) + ": " + eventPackage);
    std::string events;
    endpoint->GetAllowEvents(events);
    if (!events.empty())
        t->AddLine(std::string(AllowEventsName()) + ": " + events);
    if (subscriptionInterval != 0) {
        if (!notifier)
            nextSubscriptionRefresh = frameworkTime() - 2 + subscriptionInterval;
        t->AddLine("Expires: " + std::to_string(subscriptionInterval));
    }
    OnGenerateSubscribe(t);
    return true;
}

bool SipConnection::GenerateNotify(const char* text, const char* contentType)
{
    logHook("GenerateNotify");
    XPTransaction* t = BuildRequest("NOTIFY", "Notify", -1, nullptr, true);
    if (!t)
        return false;
    if (!eventPackage.empty())
        t->AddLine(std::string(EventName()) + ": " + eventPackage);
    if (!xpEqualNoCase(eventPackage, "talk") && !xpEqualNoCase(eventPackage, "hold")) {
        t->AddLine("Expires: " + std::to_string(subscriptionInterval));
        char line[128];
        if (finalNotify)
            std::snprintf(line, sizeof line, "%s: %s;reason=noresource", SubscriptionStateName(), "terminated");
        else if (subscriptionInterval != 0)
            std::snprintf(line, sizeof line, "%s: %s;expires=%d", SubscriptionStateName(), "active",
                          subscriptionInterval);
        else
            std::snprintf(line, sizeof line, "%s: %s;timeout", SubscriptionStateName(), "terminated");
        t->AddLine(line);
    }
    if (given(text) && given(contentType))
        t->AddBody(text, contentType);
    OnGenerateNotify(t);
    return true;
}

bool SipConnection::GenerateInfo(const char* text, const char* contentType)
{
    logHook("GenerateInfo");
    XPTransaction* t = BuildRequest("INFO", "Info", -1, nullptr, true);
    if (!t)
        return false;
    if (given(text) && given(contentType))
        SetBody(contentType, text);
    if (!body.empty())
        t->AddBody(body, bodyContentType);
    OnGenerateInfo(t);
    return true;
}

bool SipConnection::GenerateUpdate(const char* text, const char* contentType)
{
    logHook("GenerateUpdate");
    XPTransaction* t = BuildRequest("UPDATE", "Update", -1, nullptr, true);
    if (!t)
        return false;
    if (given(text) && given(contentType)) {
        SetBody(contentType, text);
        t->AddBody(body, bodyContentType);
    } else {
        std::string sdp;
        WriteSdpBody(sdp, refreshOnly, true, true);
        t->AddBody(sdp, "application/sdp");
    }
    OnGenerateUpdate(t);
    return true;
}

bool SipConnection::GeneratePublish(const char* text, const char* contentType)
{
    logHook("GeneratePublish");
    XPTransaction* t = BuildRequest("PUBLISH", "Publish", -1, nullptr, true);
    if (!t)
        return false;
    if (endpoint->GetPocEnabled())
        t->AddLine(std::string(EventName()) + ": poc-settings");
    SetBody(contentType, text);
    if (!body.empty())
        t->AddBody(body, bodyContentType);
    OnGeneratePublish(t);
    return true;
}

bool SipConnection::GenerateMessage(const char* text, const char* contentType, bool contact)
{
    logHook("GenerateMessage");
    XPTransaction* t = BuildRequest("MESSAGE", "Message", -1, nullptr, contact);
    if (!t)
        return false;
    if (given(text) && given(contentType))
        SetBody(contentType, text);
    if (!body.empty())
        t->AddBody(body, bodyContentType);
    OnGenerateMessage(t);
    return true;
}

bool SipConnection::GenerateOptionsOk(XPTransaction* request, bool sdp)
{
    logHook("GenerateOptionsOk");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "200 OK", "OptionsOk");
    // What the peer asked about: the methods we take and the bodies we read (RFC 3261 §11.2).
    AddAllowHeader(t);
    t->AddLine("Accept: application/sdp");
    if (sdp && localMedia) {
        std::string text;
        WriteSdpBody(text, false, true);
        t->AddBody(text, "application/sdp");
    }
    OnGenerateOptionsOk(t);
    return true;
}

bool SipConnection::GenerateSubscribeOk(XPTransaction* request)
{
    logHook("GenerateSubscribeOk");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "200 OK", "SubscribeOk");
    AddAllowHeader(t);
    if (!eventPackage.empty())
        t->AddLine("Event: " + eventPackage);
    // The granted interval, so that the subscriber knows when to refresh.
    if (request->GetHeader("Expires", 1))
        t->AddLine("Expires: " + std::to_string(subscriptionInterval));
    OnGenerateSubscribeOk(t);
    return true;
}

// The 200 names the entity tag of the published state and how long it lasts (RFC 3903 §6): the
// interval the request asked for, an hour when it named none. A PUBLISH the endpoint's state
// refuses (no Event, a SIP-If-Match naming no publication, too short an interval) gets its
// refusal instead.
bool SipConnection::GeneratePublishOk(XPTransaction* request)
{
    logHook("GeneratePublishOk");
    if (!request)
        return false;
    uint8_t tag[8] = {};
    randomBytes(tag, sizeof tag);
    char text[2 * sizeof tag + 1];
    for (size_t i = 0; i < sizeof tag; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", tag[i]);
    int32_t expires = 3600;
    const char* asked = request->GetHeader("Expires", 1);
    if (asked && (!xpReadDecimal(asked, expires) || expires < 0))
        expires = 3600;
    std::string status, extra;
    if (!endpoint->TakePublication(request, text, expires, status, extra)) {
        XPTransaction* refusal = BuildReply(request, status.c_str(), "PublishRefused");
        if (!extra.empty())
            refusal->AddLine(extra);
        queue(refusal, 1);
        return true;
    }
    XPTransaction* t = BuildReply(request, "200 OK", "PublishOk");
    t->AddLine(std::string("SIP-ETag: ") + text);
    t->AddLine("Expires: " + std::to_string(expires));
    OnGeneratePublishOk(t);
    return true;
}

void SipConnection::OnSentSubscribeOk(XPTransaction* transaction)
{
    logHook("OnSentSubscribeOk");
    if (!transaction)
        return;
    bool presence = false;
    {
        LockHold hold(endpoint->GetTableLock());
        XPTransaction* subscribe = endpoint->FindRequestForReply(transaction);
        const char* event = subscribe ? subscribe->GetHeaderOrCompact("Event", "o", 1) : nullptr;
        presence = event && xpEqualNoCase(event, "presence");
    }
    if (presence)
        endpoint->OnPresenceSubscribed(this);
}

bool SipEndPoint::TakePublication(XPTransaction* request, const std::string& newTag, int32_t expires,
                                  std::string& status, std::string& extra)
{
    // An entity tag is compared as it is; an event package name letter case aside.
    auto trimmed = [](const char* value) {
        std::string text = value ? value : "";
        const size_t first = text.find_first_not_of(" \t");
        const size_t last = text.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    std::string event = trimmed(request->GetHeaderOrCompact("Event", "o", 1));
    for (char& c : event)
        c = xpLower(c);
    if (event.empty()) {
        status = "489 Bad Event";
        return false;
    }
    const std::string resource = request->GetRequestUri() ? request->GetRequestUri() : "";
    const int64_t now = frameworkTime();
    std::lock_guard hold(publicationLock);
    while (!publicationEnds.empty() && publicationEnds.begin()->first <= now) {
        publications.erase(publicationEnds.begin()->second);
        publicationEnds.erase(publicationEnds.begin());
    }
    const char* match = request->GetHeader("SIP-If-Match", 1);
    if (match) {
        // One entity tag of a live publication of this resource and event (RFC 3903 §6 step 3).
        const std::string named = trimmed(match);
        if (named.empty() || named.find_first_of(" \t,") != std::string::npos) {
            status = "400 Invalid Request";
            return false;
        }
        const auto at = publications.find(named);
        if (at == publications.end() || at->second.resource != resource || at->second.event != event) {
            status = "412 Conditional Request Failed";
            return false;
        }
    }
    if (expires > 0 && expires < minPublicationSeconds) {
        status = "423 Interval Too Brief";
        extra = "Min-Expires: " + std::to_string(minPublicationSeconds);
        return false;
    }
    if (!match && expires > 0 && publications.size() >= maxPublications) {
        status = "503 Service Unavailable";
        extra = "Retry-After: " + std::to_string(minPublicationSeconds);
        return false;
    }
    // Each publication taken gets a new tag; the one it refreshes, changes or removes goes.
    if (match) {
        const auto old = publications.find(trimmed(match));
        publicationEnds.erase(old->second.ending);
        publications.erase(old);
    }
    if (expires > 0) {
        const std::string tag = trimmed(newTag.c_str());
        publications[tag] = publication{resource, event, publicationEnds.emplace(now + expires, tag)};
    }
    return true;
}

size_t SipEndPoint::CountPublications()
{
    std::lock_guard hold(publicationLock);
    return publications.size();
}

} // namespace vq
