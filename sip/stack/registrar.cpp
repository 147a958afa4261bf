// The endpoint's side of registration: the registration dialog and its first REGISTER, the
// unregistration, and the small registrar's table of bindings with their expiry.
#include "core/util/platform.h"
#include "framework/BasicObject.h"
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/sipUri.h"
#include "sip/stack/xpText.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace vq {

namespace {

std::string lowered(const char* text)
{
    std::string out = text ? text : "";
    for (char& c : out)
        c = xpLower(c);
    return out;
}

} // namespace

// ---- bindings --------------------------------------------------------------------------------

bool SipEndPoint::AddBinding(const char* addressOfRecord, const char* contact, int expires)
{
    if (!addressOfRecord || !contact)
        return false;
    const int64_t end = frameworkTime() + expires;
    std::string key = lowered(addressOfRecord);
    std::lock_guard<std::mutex> hold(bindingLock);
    const auto it = bindingIndex.find(key);
    if (it != bindingIndex.end()) {
        // A refresh: the client re-registered in time, so its binding lives on from now.
        it->second->contact = contact;
        it->second->expiry = end;
        return false;
    }
    bindings.push_back(sipBinding{addressOfRecord, contact, end});
    bindingIndex.emplace(std::move(key), std::prev(bindings.end()));
    return true;
}

bool SipEndPoint::RemoveBinding(const char* addressOfRecord)
{
    std::lock_guard<std::mutex> hold(bindingLock);
    const auto it = bindingIndex.find(lowered(addressOfRecord));
    if (it == bindingIndex.end())
        return false;
    bindings.erase(it->second);
    bindingIndex.erase(it);
    return true;
}

bool SipEndPoint::FindBinding(const char* addressOfRecord, sipBinding* out) const
{
    const int64_t now = frameworkTime();
    std::lock_guard<std::mutex> hold(bindingLock);
    const auto it = bindingIndex.find(lowered(addressOfRecord));
    if (it == bindingIndex.end() || it->second->expiry < now)
        return false;
    if (out)
        *out = *it->second;
    return true;
}

size_t SipEndPoint::CountBindings() const
{
    std::lock_guard<std::mutex> hold(bindingLock);
    return bindings.size();
}

void SipEndPoint::OnTimer()
{
    XPEndPoint::OnTimer();
    const int64_t now = frameworkTime();
    std::string expired;
    {
        std::lock_guard<std::mutex> hold(bindingLock);
        for (auto it = bindings.begin(); it != bindings.end(); ++it)
            if (it->expiry < now) {
                expired = std::move(it->addressOfRecord);
                bindingIndex.erase(lowered(expired.c_str()));
                bindings.erase(it);
                break;
            }
    }
    if (!expired.empty())
        Log(this, "Binding of %s expired", expired.c_str());
}

// ---- registration ----------------------------------------------------------------------------

SipConnection* SipEndPoint::GenerateRegister(const char* target, const char* host, const char* host2, bool keepAlive,
                                             int period)
{
    auto given = [](const char* text) { return text && *text; };
    const char* shown = target ? target : "";
    Log(this, keepAlive ? "SipEndPoint::GenerateKeepAlive (%s/%s/%s)" : "SipEndPoint::GenerateRegister (%s/%s/%s)",
        shown, host ? host : "", host2 ? host2 : "");
    SetRegistered(false);
    const std::string h = given(host2) ? host2 : given(host) ? host : "";
    std::string callId;
    GenerateCallId(callId, h.empty() ? nullptr : h.c_str());

    LockHold hold(connectionLock);
    SipConnection* dialog = NewConnection(callId.c_str());
    if (!keepAlive) {
        SetRegistrationConnection(dialog);
        dialog->SetRegistrationRefresh(true);
    }
    dialog->ClearRegistrationWait();
    dialog->SetRegistrationDialog(true);

    std::string user, targetHost;
    int targetPort = 0;
    uriGetUser(shown, user);
    ParseHostPort(shown, targetHost, &targetPort);
    if (targetPort == 0)
        targetPort = 5060;
    // The host text of From and To: the target's host and port, without scheme, user or
    // parameters, unless a host is given.
    std::string b = std::string(shown).substr(0, std::string_view(shown).find(';'));
    for (const char* scheme : {"sip:", "sips:", "tel:"})
        if (xpStartsNoCase(b, scheme)) {
            b.erase(0, std::string_view(scheme).size());
            break;
        }
    if (const size_t at = b.find('@'); at != std::string::npos)
        b.erase(0, at + 1);
    if (!h.empty())
        b = h;

    const std::string scheme = GetUriScheme();
    const std::string name = GetUsername(), display = GetDisplayName();
    std::string to, from, tag;
    if (GetUseTargetAsTo())
        to = name;
    else
        buildNameAddr(to, scheme.c_str(), name.c_str(), b.c_str(), GetIncludeUserType(), display.c_str(), nullptr);
    buildNameAddr(from, scheme.c_str(), name.c_str(), b.c_str(), GetIncludeUserType(), display.c_str(), nullptr);
    GenerateTag(tag);
    from += tag;

    std::string rinstance;
    if (GetRInstance()) {
        const uint64_t first = tickCount64(), second = tickCount64() + 1;
        char text[24];
        std::snprintf(text, sizeof text, "%08X%08X", uint32_t(second), uint32_t(first));
        rinstance = text;
    }
    std::string local = GetLocalAddressText();
    if (local.find(':') != std::string::npos && local.front() != '[')
        local = "[" + local + "]";
    std::string parameter;
    GetTransportParameter(parameter, GetSendTransport());
    std::string contact;
    buildNameAddr(contact, scheme.c_str(), name.c_str(),
                  (local + ":" + std::to_string(GetLocalSipPort()) + parameter).c_str(), GetIncludeUserType(),
                  GetIncludeDisplayNameInContact() ? display.c_str() : "", rinstance.empty() ? nullptr : rinstance.c_str());

    std::string requestTarget = b;
    if (keepAlive) {
        requestTarget = (GetKeepaliveIncludeUserPart() ? name : std::string()) + "@" + b;
        if (MediaDescription* own = XPEndPoint::GetLocalMedia()) {
            MediaDescription* copy = own->CloneList();
            copy->SetListOnHold(true);
            dialog->SetLocalMedia(copy);
        }
    }
    dialog->SetRemoteHost(targetHost.c_str());
    dialog->SetRemotePort(targetPort);
    dialog->SetRemoteUser(user.c_str());
    dialog->SetLocalHost(GetLocalAddressText().c_str());
    dialog->SetFrom(from.c_str());
    dialog->SetTo(to.c_str());
    dialog->SetContact(contact.c_str());
    dialog->SetRemoteTarget(requestTarget.c_str());
    SetTarget(targetHost.c_str(), targetPort);
    dialog->SetRemoteAddress(targetHost.c_str(), targetPort);
    dialog->AddVia("");
    if (keepAlive) {
        dialog->SetPeriod(uint32_t(period > 0 ? period : 0));
    } else {
        dialog->ClearRegistrationRetries();
        dialog->GenerateRegister();
    }
    return dialog;
}

void SipEndPoint::Unregister()
{
    std::string callId;
    int cseq = 0;
    {
        LockHold hold(connectionLock);
        SipConnection* dialog = GetRegistrationConnection();
        if (!dialog || !IsRegistered())
            return;
        callId = dialog->GetCallId();
        dialog->SetRegistrationInterval(0);
        dialog->GenerateRegister();
        cseq = dialog->GetCSeqCounter() - 1;
    }
    for (int poll = 0; poll < 20; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        LockHold hold(GetTableLock());
        XPTransaction* table = GetTransactionList();
        for (BasicObject* o = table ? table->GetLast() : nullptr; o; o = o->GetPrev()) {
            auto* t = static_cast<XPTransaction*>(o);
            const char* id = t->GetHeaderOrCompact("Call-ID", "i", 1);
            if (t->IsOutgoing() || t->IsRequest() || t->GetReplyCode() != 200 || !id || !xpEqualNoCase(id, callId) ||
                SipConnection::GetCSeqNumber(t) != cseq)
                continue;
            std::string method;
            if (GetCSeqMethod(t, method) && xpEqualNoCase(method, "REGISTER"))
                return;
        }
    }
}

} // namespace vq
