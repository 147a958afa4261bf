// The sip layer's call media: the local media list built by the attached rtp layers, starting and
// ending a call's media on them, and the call events that go with it.
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/rtpMediaAdapter.h"
#include "sip/layer/sip.h"
#include "sip/layer/sipMediaBinding.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

namespace vq {

namespace {

std::string upperHandle(SipConnection* dialog)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", dialog->GetHandle());
    return text;
}

std::string lowerHandle(SipConnection* dialog)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", dialog->GetHandle());
    return text;
}

// Whether a media entry belongs to an rtp layer of that media type; telephone events never
// carry the audio stream when media start.
bool matches(const std::string& layerType, MediaDescription* entry, bool starting)
{
    const std::string& type = entry->GetMediaType();
    if (layerType == "audio" && type == "audio")
        return !starting || entry->GetEncodingName().find("telephone-event") == std::string::npos;
    return layerType == "video" && type == "video";
}

std::string codecPart(const std::string& name) { return name.substr(0, name.find('/')); }

// Whether a remote entry belongs to the stream of its type that the call's answer took: of two
// offered streams of one type the other was refused, and nothing goes to it.
// A remote entry with port 0 is a refused or disabled stream (RFC 3264 §6): nothing is sent to it.
bool inAnsweredStream(MediaDescription* entry, int stream)
{
    return entry->GetPort() != 0 && (stream < 0 || entry->GetStream() < 0 || entry->GetStream() == stream);
}

struct endPoints {
    std::string localAddress, localPort, remoteAddress, remotePort;
};

// The addresses of the last entries of both lists that belong to the layer type.
endPoints endsOf(const std::string& layerType, MediaDescription* local, MediaDescription* remote, bool starting)
{
    endPoints e;
    for (MediaDescription* m = local ? local->First() : nullptr; m; m = m->Next())
        if (matches(layerType, m, starting)) {
            e.localAddress = m->GetAddress();
            e.localPort = std::to_string(m->GetPort());
        }
    const int stream = MediaDescription::AnsweredStream(remote, local, layerType);
    for (MediaDescription* m = remote ? remote->First() : nullptr; m; m = m->Next())
        if (matches(layerType, m, starting) && inAnsweredStream(m, stream)) {
            e.remoteAddress = m->GetAddress();
            e.remotePort = std::to_string(m->GetPort());
        }
    // No live remote stream of the type: the call never had media of it to end.
    if (e.remotePort.empty() && remote) {
        e.localAddress.clear();
        e.localPort.clear();
        e.remoteAddress.clear();
    }
    return e;
}

} // namespace

std::vector<std::pair<protocol*, sipMediaBinding*>> sip::mediaLayers()
{
    std::vector<std::pair<protocol*, sipMediaBinding*>> out;
    for (protocol* layer : getAttachedRtp()) {
        if (auto* binding = dynamic_cast<sipMediaBinding*>(layer)) {
            out.emplace_back(layer, binding);
            continue;
        }
        std::lock_guard g(fieldMutex);
        if (const auto adapter = adapters.find(layer); adapter != adapters.end())
            out.emplace_back(layer, adapter->second.get());
    }
    return out;
}

MediaDescription* sip::buildLocalMedia()
{
    const auto layers = mediaLayers();
    if (layers.empty())
        return nullptr;
    std::vector<protocol*> all;
    for (const auto& [layer, binding] : layers)
        all.push_back(layer);
    // The rtp layer may ask this layer for its rtp layers meanwhile: no lock is held.
    bool sameAddress;
    {
        std::lock_guard g(fieldMutex);
        sameAddress = sessionLevelConnection;
    }
    MediaDescription* list = layers.front().second->buildSessionDescription(all, sameAddress);
    std::lock_guard g(fieldMutex);
    sessionLevelConnection = sessionLevelConnection && sameAddress;
    return list;
}

bool sip::applySdp()
{
    MediaDescription* list = buildLocalMedia();
    if (!list)
        return false;
    std::lock_guard g(fieldMutex);
    if (localMedia)
        MediaDescription::DeleteWholeList(localMedia);
    localMedia = list;
    return true;
}

bool sip::newMedia(MediaDescription* local, MediaDescription* remote, SipConnection* dialog)
{
    if (!dialog)
        return false;
    std::lock_guard g(mediaMutex);
    stopMedia(dialog);
    log(7, "%s: newMedia", "sip::newMedia");
    const std::string h = upperHandle(dialog);
    if (established.insert(dialog->GetHandle()).second) {
        event("%s %s (%d)\n", "call_established", h.c_str(), transferred.count(dialog->GetHandle()) ? 1 : 0);
        setLastSession(h);
        peerEvent(h, "%s %s (%d)\n", "call_established", h.c_str(), transferred.count(dialog->GetHandle()) ? 1 : 0);
    }
    const auto layers = mediaLayers();
    for (const auto& [layer, binding] : layers)
        binding->enableCodecs(false);
    for (const auto& [layer, binding] : layers) {
        const std::string type = binding->getMediaType();
        sipMediaBinding::mediaStart start;
        start.outgoing = !dialog->IsIncoming();
        std::string localAddress, localPort, remoteAddress, remotePort;
        MediaDescription* dialogLocal = dialog->GetLocalMedia();
        for (MediaDescription* m = dialogLocal ? dialogLocal->First() : nullptr; m; m = m->Next()) {
            start.codecNames.push_back(m->GetEncodingName());
            start.payloadTypes.push_back(m->GetPayloadType());
            if (matches(type, m, true)) {
                localAddress = m->GetAddress();
                localPort = std::to_string(m->GetPort());
                start.crypto = m->GetCrypto();
                // We answered a=recvonly (the offer sends only, or we only decode).
                start.receiveOnly = start.receiveOnly || m->GetDirection() == 1;
            }
        }
        MediaDescription* dialogRemote = dialog->GetRemoteMedia();
        // An inactive stream (RFC 3264 §6.1) carries nothing either way: its media stay stopped.
        bool inactive = false;
        const int stream = MediaDescription::AnsweredStream(dialogRemote, dialogLocal, type);
        for (MediaDescription* m = dialogRemote ? dialogRemote->First() : nullptr; m; m = m->Next()) {
            std::string fmtp;
            if (!matches(type, m, true) || !inAnsweredStream(m, stream)) {
                start.remoteFmtp.push_back(fmtp);
                continue;
            }
            inactive = inactive || m->GetDirection() == 3;
            // The peer sends only: we receive and send nothing (RFC 3264 §6.1).
            start.receiveOnly = start.receiveOnly || m->GetDirection() == 2;
            remoteAddress = m->GetAddress();
            if (!m->GetFmtp().empty())
                fmtp = m->GetFmtp();
            for (const std::string& name : start.codecNames)
                if (strcasecmp(codecPart(name).c_str(), codecPart(m->GetEncodingName()).c_str()) == 0) {
                    start.remoteFmtp.push_back(fmtp);
                    break;
                }
            if (!m->GetCrypto().empty())
                start.crypto = m->GetCrypto();
            remotePort = std::to_string(m->GetPort());
        }
        // Every remote stream of the type refused or disabled (port 0): the call has no media of
        // the type, as if it had none offered.
        if (remotePort.empty()) {
            localAddress.clear();
            localPort.clear();
            remoteAddress.clear();
        }
        // The layer's buffer holds what is queued for every call on it: a call without media of
        // the layer's type (a video-only call on the audio layer) leaves it to the others.
        if (!localAddress.empty())
            binding->clearStreamBuffer();
        event("%s %s (%s:%s/%s:%s)\n", "new_media", h.c_str(), localAddress.c_str(), localPort.c_str(),
              remoteAddress.c_str(), remotePort.c_str());
        keptMedia& kept = started[dialog->GetHandle()];
        kept.local.reset(local ? local->CloneList() : nullptr);
        kept.remote.reset(remote ? remote->CloneList() : nullptr);
        start.local = local;
        start.remote = remote;
        start.localAddress = localAddress;
        start.localPort = localPort;
        start.remoteAddress = remoteAddress;
        start.remotePort = remotePort;
        start.session = lowerHandle(dialog);
        // Only a layer the call has media on starts them: told of a video-only call, the audio
        // layer would tell its player or text-to-speech layer that media started.
        if (!localAddress.empty() && !inactive)
            binding->newMedia(start);
    }
    return !layers.empty();
}

bool sip::stopMedia(SipConnection* dialog)
{
    if (!dialog)
        return false;
    std::lock_guard g(mediaMutex);
    const auto layers = mediaLayers();
    const auto kept = started.find(dialog->GetHandle());
    MediaDescription* local = kept != started.end() && kept->second.local ? kept->second.local.get()
                                                                           : dialog->GetLocalMedia();
    MediaDescription* remote = kept != started.end() && kept->second.remote ? kept->second.remote.get()
                                                                             : dialog->GetRemoteMedia();
    const std::string h = upperHandle(dialog);
    for (const auto& [layer, binding] : layers) {
        const endPoints e = endsOf(binding->getMediaType(), local, remote, false);
        // An empty local address ends every leg of the rtp layer: a dialog without media of the
        // layer's type (a video-only call on the audio layer) has nothing there to end.
        if (!e.localAddress.empty())
            binding->endMedia(e.localAddress, e.localPort, e.remoteAddress, e.remotePort, lowerHandle(dialog));
        event("%s %s (%s:%s/%s:%s)\n", "end_media", h.c_str(), e.localAddress.c_str(), e.localPort.c_str(),
              e.remoteAddress.c_str(), e.remotePort.c_str());
    }
    return !layers.empty();
}

void sip::endMedia(SipConnection* dialog)
{
    if (!dialog)
        return;
    std::lock_guard g(mediaMutex);
    log(7, "%s: endMedia", "sip::endMedia");
    callTerminated(dialog);
    stopMedia(dialog);
    started.erase(dialog->GetHandle());
}

void sip::callTerminated(SipConnection* dialog)
{
    std::lock_guard g(mediaMutex);
    if (!dialog || !terminated.insert(dialog->GetHandle()).second)
        return;
    const std::string h = upperHandle(dialog);
    event("%s %s ()\n", "call_terminated", h.c_str());
    peerEvent(h, "%s %s ()\n", "call_terminated", h.c_str());
}

void sip::forgetDialog(uint32_t handle)
{
    std::lock_guard g(mediaMutex);
    terminated.erase(handle);
    mediaTargets.erase(handle);
    started.erase(handle);
    established.erase(handle);
    transferred.erase(handle);
}

std::vector<sip::anchoredPair>::iterator sip::findAnchoredMedia(MediaDescription* first, MediaDescription* second)
{
    return std::find_if(anchoredPairs.begin(), anchoredPairs.end(), [&](const anchoredPair& p) {
        return (p.first->IsSameTarget(first) && p.second->IsSameTarget(second)) ||
               (p.first->IsSameTarget(second) && p.second->IsSameTarget(first));
    });
}

bool sip::addAnchoredMedia(MediaDescription* first, MediaDescription* second)
{
    if (!first || !second)
        return false;
    std::lock_guard g(mediaMutex);
    if (findAnchoredMedia(first, second) != anchoredPairs.end())
        return false;
    // A pair waits for both legs' 200 and ACK; a leg that never gets there leaves its pair, so
    // only the newest pairs are kept.
    constexpr size_t waitingPairs = 256;
    if (anchoredPairs.size() >= waitingPairs)
        anchoredPairs.erase(anchoredPairs.begin());
    anchoredPair pair;
    pair.first.reset(first->CloneList());
    pair.second.reset(second->CloneList());
    anchoredPairs.push_back(std::move(pair));
    return true;
}

bool sip::removeAnchoredMedia(MediaDescription* first, MediaDescription* second)
{
    std::lock_guard g(mediaMutex);
    const auto at = findAnchoredMedia(first, second);
    if (at == anchoredPairs.end())
        return false;
    anchoredPairs.erase(at);
    return true;
}

bool sip::updateAnchoredMedia(MediaDescription* media, SipConnection* dialog)
{
    if (!media || !dialog)
        return false;
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    // Only relayed calls with anchored media are paired: no target is kept for other calls.
    if (!ep || !ep->GetMediaAnchor())
        return false;
    std::lock_guard g(mediaMutex);
    const uint32_t own = dialog->GetHandle();
    mediaTargets[own].reset(media->CloneList());
    // The two legs of a pair are this dialog and the one it relays to or from: with both legs on
    // one address and port either list is the target of both, and several relayed calls may
    // wait at once, so only the dialogs tell the legs apart.
    SipConnection* other = dialog->GetLinkedDialog();
    if (!other)
        return false;
    const uint32_t peer = other->GetHandle();
    const auto peerTarget = mediaTargets.find(peer);
    if (peerTarget == mediaTargets.end())
        return false;
    MediaDescription* ownList = mediaTargets[own].get();
    MediaDescription* peerList = peerTarget->second.get();
    for (auto pair = anchoredPairs.begin(); pair != anchoredPairs.end(); ++pair) {
        uint32_t firstLeg, secondLeg;
        if (pair->first->IsSameTarget(ownList) && pair->second->IsSameTarget(peerList)) {
            firstLeg = own;
            secondLeg = peer;
        } else if (pair->first->IsSameTarget(peerList) && pair->second->IsSameTarget(ownList)) {
            firstLeg = peer;
            secondLeg = own;
        } else {
            continue;
        }
        char first[16], second[16];
        std::snprintf(first, sizeof first, "%08x", firstLeg);
        std::snprintf(second, sizeof second, "%08x", secondLeg);
        mediaTargets.erase(own);
        mediaTargets.erase(peer);
        anchoredPair linked = std::move(*pair);
        anchoredPairs.erase(pair);
        for (const auto& [layer, binding] : mediaLayers())
            binding->linkStreams(linked.first.get(), first, linked.second.get(), second);
        return true;
    }
    return false;
}

bool sip::ringing(SipConnection* dialog)
{
    log(7, "%s: ringing", "sip::ringing");
    const std::string h = upperHandle(dialog);
    event("%s %s ()\n", "call_ringing", h.c_str());
    peerEvent(h, "%s %s ()\n", "call_ringing", h.c_str());
    return getAutoAnswer();
}

void sip::ringTone(SipConnection* dialog)
{
    log(7, "%s: ringTone", "sip::ringTone");
    const std::string h = upperHandle(dialog);
    event("%s %s ()\n", "ringtone", h.c_str());
    peerEvent(h, "%s %s ()\n", "ringtone", h.c_str());
}

void sip::MediaListDeleter::operator()(MediaDescription* list) const
{
    if (list)
        MediaDescription::DeleteWholeList(list);
}

} // namespace vq
