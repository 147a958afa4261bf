#include "sip/layer/sip.h"

#include "applayers/STUNStack.h"
#include "applayers/stun.h"
#include "core/msg.h"
#include "media/layers/rtp.h"
#include "net/ip.h"
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/rtpMediaAdapter.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// Endpoints are numbered in the log (addresses are never printed).
std::atomic<uint32_t> nextEndpointNumber{0};

// The part of a layer's instance name after its first "/" (empty without one).
std::string portText(protocol* layer)
{
    const std::string name = layer->getName();
    const size_t slash = name.find('/');
    return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

// The layer lock for one scope; ok() tells whether it was taken.
class layerHold {
public:
    explicit layerHold(localLock& l) : lock(l), taken(l.lock()) {}
    ~layerHold()
    {
        if (taken)
            lock.unlock();
    }
    bool ok() const { return taken; }

private:
    localLock& lock;
    bool taken;
};

// The STUN stack that the endpoint holds: it reaches the STUN layer by its instance number on
// every use, so a STUN layer removed from the graph is simply not found.
class stunForwarder : public STUNStack {
public:
    explicit stunForwarder(sip* owner) : STUNStack("", 0, "", 0, 2, 0), layer(owner) {}
    bool TranslateAddress(std::string& address, int& port, const char* target, int targetPort) override
    {
        stun* s = layer->getStunLayer();
        return s && s->translateAddress(address, port, target, targetPort);
    }

private:
    sip* layer;
};

} // namespace

sip::sip() : header("sip") { lock.create(); }

sip::~sip()
{
    releaseEndpoint();
    std::lock_guard g(fieldMutex);
    if (localMedia) {
        MediaDescription::DeleteWholeList(localMedia);
        localMedia = nullptr;
    }
}

std::shared_ptr<localSipEndPoint> sip::getEndpoint()
{
    std::lock_guard g(endpointMutex);
    return endpoint;
}

void sip::releaseEndpoint()
{
    std::shared_ptr<localSipEndPoint> old;
    {
        std::lock_guard g(endpointMutex);
        old.swap(endpoint);
    }
    if (old) {
        old->SetStunStack(nullptr);
        old->Stop();
        old->DetachLayer();
    }
    // A send or receive that still holds a reference frees the endpoint when it ends.
}

bool sip::init(bool force)
{
    std::lock_guard initHold(initMutex);
    if (!applySdp()) {
        std::lock_guard g(fieldMutex);
        // Until the attached rtp layers build a media list, one placeholder entry stands in.
        if (rtpLayers.empty() || !localMedia) {
            if (localMedia)
                MediaDescription::DeleteWholeList(localMedia);
            localMedia = new MediaDescription("fake", "", "", 0, 0, "", 0, "", nullptr);
        }
    }
    protocol* ipLayer = findLower("ip");
    if (!ipLayer) {
        log(3, "%s: failed to get ip layer", "sip::init");
        return false;
    }
    const std::string localAddress = ipLayer->getName();
    protocol* udpLayer = findLower("udp");
    protocol* tcpLayer = findLower("tcp");
    protocol* tlsLayer = findLower("tls");
    if (!udpLayer && !tcpLayer)
        return false;

    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (force || !ep) {
        releaseEndpoint();
        ep = std::make_shared<localSipEndPoint>(this);
        {
            std::lock_guard g(endpointMutex);
            endpoint = ep;
        }
        endpointNumber = nextEndpointNumber.fetch_add(1) + 1;
        log(7, "%s: new endpoint %u", "sip::init", endpointNumber);
    }
    ep->Set100Reliability(false);

    std::string port;
    int transport;
    if (udpLayer) {
        port = portText(udpLayer);
        transport = TRANSPORT_UDP;
    } else {
        port = portText(tcpLayer);
        transport = tlsLayer ? TRANSPORT_TLS : TRANSPORT_TCP;
    }
    ep->SetSendTransport(transport);
    ep->SetTransportFlags(transport);
    const int portNumber = std::atoi(port.c_str());
    ep->SetLocalAddressText(localAddress.c_str());
    ep->SetUdpPort(portNumber);
    ep->SetTcpPort(portNumber);
    ep->SetTlsPort(portNumber);
    ep->SetAdvertisedPort(portNumber);
    ep->SetNoCommunications(true);
    ep->SetPollFromTimer(true);
    ep->SetNoPacketThread(true);
    {
        std::lock_guard g(fieldMutex);
        ep->SetSessionLevelConnection(sessionLevelConnection);
    }
    ep->SetLocalInterface(localAddress);
    ep->SetSendCallback(&sip::sendDataCallback, this);
    {
        std::lock_guard g(fieldMutex);
        if (localMedia)
            ep->SetLocalMedia(localMedia->CloneList());
        if (stunInstance && stunRelay)
            ep->SetStunStack(stunRelay.get());
    }
    ep->Start();
    // Starting keeps the stack's own TLS listener off the TCP port; this endpoint listens on
    // nothing and advertises the port of the layer below.
    ep->SetTcpPort(portNumber);
    ep->SetTlsPort(portNumber);
    return header::init();
}

bool sip::close()
{
    std::lock_guard initHold(initMutex);
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep)
        return false;
    log(7, "%s: close endpoint %u", "sip::close", endpointNumber);
    ep.reset();
    releaseEndpoint();
    return protocol::close();
}

void sip::sendDataCallback(void* user, const uint8_t* data, int length, const char* host, int port)
{
    if (user)
        static_cast<sip*>(user)->sendData(data, length, host, port);
}

void sip::sendData(const uint8_t* data, int length, const char* host, int port)
{
    auto packet = std::make_unique<msg>();
    {
        layerHold hold(lock);
        if (!hold.ok() || !data || length <= 0)
            return;
        std::string destination = host ? host : "";
        log(7, "%s: sending data down %s:%d", "sip::sendData", destination.c_str(), port);
        if (auto* ipLayer = dynamic_cast<ip*>(findLower("ip"))) {
            // A name goes through the dns layer; an address literal passes as it is.
            bool v6 = false;
            if (!ipLayer->translateAddress(destination) && !ip::isAddressLiteral(destination, v6)) {
                log(7, "%s: cannot resolve %s, message not sent", "sip::sendData", destination.c_str());
                return;
            }
        }
        packet->setL3Destination(destination);
        packet->setL4Destination(std::to_string(port));
        packet->setData(data, length);
        logHex(7, data, length);
    }
    // The layers below take locks of their own (the IP stack's core lock), which a receiving
    // thread holds while it waits for this layer's lock in onMessage: the packet goes down only
    // once this layer's lock is let go, or the two threads would wait for each other.
    down(nullptr, std::move(packet));
}

int sip::onMessage(msg& packet)
{
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep)
        return -1;
    layerHold hold(lock);
    if (!hold.ok())
        return 0;
    const char* text = reinterpret_cast<const char*>(packet.getData(-1));
    const int length = packet.getLength(-1);
    if (!text || length <= 0)
        return 0;
    const size_t n = strnlen(text, size_t(length));
    ep->SetData(text, uint32_t(n));
    const std::string& source = packet.getL3Source();
    const int sourcePort = std::atoi(packet.getL4Source().c_str());
    ep->SetRemoteAddress(source);
    ep->SetRemotePort(sourcePort);
    ep->SetLastSource(source, sourcePort);
    ep->BeforeOnReceive();
    // header reassembled one whole message: it is framed alone.
    ep->ReceiveChunk(text, n, source, sourcePort, false);
    ep->AfterOnReceive();
    return 1;
}

int sip::getIndex(std::string& key, msg& packet)
{
    key = getName();
    return protocol::getIndex(key, packet);
}

void sip::onNotification(const std::string& name, protocol* source, void* data)
{
    if (name == "NewAddress") {
        if (!init(false))
            log(7, "%s: failed to init sip", "sip::onNotification");
        return;
    }
    // The header base drops the text of a tcp connection that closed.
    header::onNotification(name, source, data);
}

void sip::onClearPeer()
{
    log(7, "%s: clearing peerId", "sip::onClearPeer");
    setPeerId("");
}

void sip::getPublicAddress(std::string& address, int& port)
{
    stun* layer = getStunLayer();
    if (!layer)
        return;
    std::string mappedAddress, mappedPort, changedAddress, changedPort;
    if (!layer->bindingRequest(mappedAddress, mappedPort, changedAddress, changedPort, "", "", 0))
        return;
    address = mappedAddress;
    port = std::atoi(mappedPort.c_str());
}

stun* sip::getStunLayer()
{
    int number;
    {
        std::lock_guard g(fieldMutex);
        number = stunInstance;
    }
    return number ? dynamic_cast<stun*>(protocol::findByInstance(number)) : nullptr;
}

void sip::setStunLayer(stun* layer)
{
    {
        std::lock_guard g(fieldMutex);
        stunInstance = layer ? layer->getInstanceId() : 0;
    }
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep)
        return;
    std::lock_guard g(fieldMutex);
    if (!stunRelay)
        stunRelay = std::make_unique<stunForwarder>(this);
    ep->SetStunStack(layer ? stunRelay.get() : nullptr);
    if (localMedia)
        ep->SetLocalMedia(localMedia->CloneList());
}

std::string sip::getReferUrl()
{
    std::lock_guard g(fieldMutex);
    return referUrl;
}

std::string sip::getTargetUrl()
{
    std::lock_guard g(fieldMutex);
    return targetUrl;
}

std::string sip::getProxy()
{
    std::lock_guard g(fieldMutex);
    return proxyText;
}

std::string sip::getRealmText()
{
    std::lock_guard g(fieldMutex);
    return realmText;
}

void sip::setTexts(const std::string& proxy, const std::string& realm)
{
    std::lock_guard g(fieldMutex);
    proxyText = proxy;
    realmText = realm;
}

std::string sip::getLastSession()
{
    std::lock_guard g(fieldMutex);
    return lastSession;
}

void sip::setLastSession(const std::string& handle)
{
    std::lock_guard g(fieldMutex);
    lastSession = handle;
}

SipConnection* sip::placeCall(const std::string& destination)
{
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep)
        return nullptr;
    std::string proxy, realm;
    {
        std::lock_guard g(fieldMutex);
        proxy = proxyText;
        realm = realmText;
    }
    std::string target = destination;
    if (!realm.empty() && target.find('@') == std::string::npos)
        target += "@" + realm;
    const char* r = realm.empty() ? nullptr : realm.c_str();
    return ep->GenerateInvite(target.c_str(), proxy.empty() ? nullptr : proxy.c_str(), r, 0, false, r, 0, nullptr,
                              nullptr);
}

void sip::addRtp(protocol* media)
{
    std::lock_guard g(fieldMutex);
    rtpLayers.push_back(media);
    if (auto* r = dynamic_cast<rtp*>(media); r && !adapters.count(media))
        adapters.emplace(media, std::make_unique<rtpMediaAdapter>(*r));
}

std::vector<protocol*> sip::getAttachedRtp()
{
    std::lock_guard g(fieldMutex);
    return rtpLayers;
}

std::vector<rtp*> sip::getRtpLayers()
{
    std::vector<rtp*> out;
    for (protocol* layer : getAttachedRtp())
        if (auto* r = dynamic_cast<rtp*>(layer))
            out.push_back(r);
    return out;
}

std::string sip::getDefinition()
{
    std::string out = newCommandPrefix() + " " + idOf() + " sip";
    for (protocol* r : getAttachedRtp())
        if (r)
            out += " " + idOf(r);
    return out;
}

std::string sip::describe()
{
    std::string out = protocol::describe();
    const std::vector<protocol*> media = getAttachedRtp();
    if (!media.empty()) {
        out += " [";
        for (protocol* r : media)
            if (r)
                out += " " + std::to_string(r->getInstanceId());
        out += " ]";
    }
    return out;
}

// ---- searches over every sip layer of the agent -------------------------------------------

namespace {

// Every live endpoint of the agent's sip layers, by instance number.
std::vector<std::shared_ptr<localSipEndPoint>> allEndpoints()
{
    std::vector<std::shared_ptr<localSipEndPoint>> out;
    std::vector<protocol*> layers = protocol::getAllOfType("sip");
    std::sort(layers.begin(), layers.end(),
              [](protocol* a, protocol* b) { return a->getInstanceId() < b->getInstanceId(); });
    for (protocol* layer : layers)
        if (auto* s = dynamic_cast<sip*>(layer))
            if (auto ep = s->getEndpoint())
                out.push_back(std::move(ep));
    return out;
}

// The first dialog other than the excluded one whose Call-ID is callId.
SipConnection* findByCallId(const std::string& callId, const SipConnection* exclude)
{
    if (callId.empty())
        return nullptr;
    for (const auto& ep : allEndpoints()) {
        SipConnection* found = nullptr;
        ep->LockProcessing(-1);
        SipConnection* head = ep->GetConnectionList();
        for (BasicObject* o = head ? head->GetFirst() : nullptr; o && !found; o = o->GetNext()) {
            auto* d = static_cast<SipConnection*>(o);
            if (d != exclude && d->GetCallId() == callId)
                found = d;
        }
        ep->UnlockProcessing();
        if (found)
            return found;
    }
    return nullptr;
}

} // namespace

SipConnection* findPeerDialog(SipConnection* dialog)
{
    return dialog ? findByCallId(dialog->GetCallId(), dialog) : nullptr;
}

std::string peerSessionText(const std::string& handleText)
{
    if (handleText.empty())
        return std::string();
    const uint32_t handle = localSipEndPoint::ReadHandle(handleText);
    if (handle == 0)
        return std::string();
    // The dialog is read under its own endpoint's lock; the far leg is searched after that
    // lock is released, one endpoint at a time.
    std::string callId;
    SipConnection* self = nullptr;
    for (const auto& ep : allEndpoints()) {
        ep->LockProcessing(-1);
        SipConnection* head = ep->GetConnectionList();
        for (BasicObject* o = head ? head->GetFirst() : nullptr; o && !self; o = o->GetNext()) {
            auto* d = static_cast<SipConnection*>(o);
            if (d->GetHandle() == handle) {
                self = d;
                callId = d->GetCallId();
            }
        }
        ep->UnlockProcessing();
        if (self)
            break;
    }
    if (!self || callId.empty())
        return self ? std::string("00000000") : std::string();
    uint32_t peer = 0;
    for (const auto& ep : allEndpoints()) {
        ep->LockProcessing(-1);
        SipConnection* head = ep->GetConnectionList();
        for (BasicObject* o = head ? head->GetFirst() : nullptr; o && !peer; o = o->GetNext()) {
            auto* d = static_cast<SipConnection*>(o);
            if (d->GetHandle() != handle && d->GetCallId() == callId)
                peer = d->GetHandle();
        }
        ep->UnlockProcessing();
        if (peer)
            break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08x", peer);
    return text;
}

} // namespace vq
