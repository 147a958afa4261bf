#pragma once
// Builders of the "new" type words, as templates over the layer classes, so that a layer
// subsystem registers its classes with one line (see agent/layerTypes.h) and the tests run
// the same grammar over test doubles that publish the same member functions.
//
// What each helper calls on its classes:
//   simple:  T()
//   file:    T(), T::setFilename(text)                          (after linking)
//   tls:     T(), setChainFile(text), setKeyFile(text), setCertFile(text)
//   udp:     T(bool base), setPortRange(int), setPortSkip(int), getPortRange()
//   tcp:     T(), setLocalPortRange(int first, int count)
//   router:  T(), setSecondary(bool), setPeer(T*)
//   dhcp:    T(), setServerSupport(bool)
//   ip:      ipT(bool ipv6), setDhcp(bool), setLinkLocal(bool), setIpv6(bool),
//            setPrefixLength(int), setAddressParameters(int a, int b), setRangeMembers(int),
//            setGatewayAndMask(text, text), addDnsServer(text); icmpT(), icmp6T(), dnsT(),
//            udpT(bool base), whose init runs right after the ip layer's
//   rtp:     T(), setPassive(bool), set(name, value) for "Negotiate_SRTP",
//            "SRTP_Authentication", "SRTP_Cypher" and "Encrypt_RTCP", setMediaType(text),
//            setBuffering(bool); the log target through the function given
//   rtcp:    rtcpT(), setRtp(rtpT*)
//   sip:     sipT(), sipT::addRtp(rtpT*), rtpT::setSip(sipT*) (setSip(nullptr) undoes it)
//   codec:   rtpT::addCodec(std::shared_ptr<codecT>, int, std::string& error),
//            rtpT::getLogTarget(); udpT::getPortRange(); codecT::getAllowDynamicPt(),
//            setPayloadTypeRx(uint8_t), setPayloadTypeTx(uint8_t),
//            setNext(std::shared_ptr<codecT>), createStack(), setLogTarget(log target)
#include "agent/layerTypes.h"
#include "agent/session.h"
#include "core/protocol.h"
#include "core/util/addressText.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// ---- helpers of the grammar ----------------------------------------------------------------

// The text with ASCII letters folded to lower case.
std::string foldedLower(const std::string& text);
// True for an address literal; ipv6 is set when the text holds two or more ":".
bool isAddressLiteral(const std::string& text, bool& ipv6);
// The class name of a codec encoding name for a media word ("audio"/"video" inside it), or
// empty when the name is unknown.
std::string codecClassName(const std::string& media, const std::string& name);

// The address text of the ip range form: address[/count][#a[/b]].
struct ipRangeSpec {
    std::string prefix;   // up to and including the last "." (or ":")
    long first = 0;
    long count = 1;
    long a = 1, b = 1;
};
// False when the address text cannot be read (bad request).
bool parseIpRange(const std::string& text, ipRangeSpec& out);

// The port word of the udp form: port[#range[/skip]].
struct udpPortSpec {
    std::string port;
    long range = 1, skip = 1;
};
udpPortSpec parseUdpPort(const std::string& text);
// A port as the udp and tcp layers read it from their key: decimal digits only, 0 to 65535.
bool isPortNumber(const std::string& text);

// ---- simple types ------------------------------------------------------------------------

// One layer of class T, made with no arguments, under `key` on the parent.
template <class T>
layerBuilder simpleBuilder(const std::string& key) {
    return [key](layerBuild& b) {
        T* layer = b.adopt(new T());
        b.link(b.parent, key, layer);
        return buildResult::main(layer);
    };
}

template <class T>
void registerSimpleLayerType(const std::string& word) {
    registerLayerType({word, {3}, false, simpleBuilder<T>(word)});
}

// 3 or 4 words; the fourth is a file name, which must resolve inside the home or temporary
// folder: a name leading elsewhere is answered with the reason and nothing is built.
template <class T>
void registerFileLayerType(const std::string& word) {
    registerLayerType({word, {3, 4}, false, [word](layerBuild& b) {
                           std::string path, error;
                           if (b.count() == 4 && !resolveLayerFile(b.word(3), path, error)) {
                               b.out.writeFormat("%s\n", error.c_str());
                               return buildResult::answer(false);
                           }
                           T* layer = b.adopt(new T());
                           b.link(b.parent, word, layer);
                           if (b.count() == 4) layer->setFilename(path);
                           return buildResult::main(layer);
                       }});
}

// 6 words: chain, key and certificate files, each resolved inside the home or temporary
// folder; a name leading elsewhere is answered with the reason and nothing is built.
template <class tlsT>
void registerTlsType() {
    registerLayerType({"tls", {6}, false, [](layerBuild& b) {
                           std::string files[3], error;
                           for (size_t i = 0; i < 3; ++i)
                               if (!resolveLayerFile(b.word(3 + i), files[i], error)) {
                                   b.out.writeFormat("%s\n", error.c_str());
                                   return buildResult::answer(false);
                               }
                           tlsT* layer = b.adopt(new tlsT());
                           b.agent.log(7, "%s: TLS chain file:'%s', key file:'%s' (%p), cert file:'%s'",
                                       "server::newLayer", files[0].c_str(), files[1].c_str(),
                                       static_cast<void*>(layer), files[2].c_str());
                           layer->setChainFile(files[0]);
                           layer->setKeyFile(files[1]);
                           layer->setCertFile(files[2]);
                           b.link(b.parent, "tls", layer);
                           return buildResult::main(layer);
                       }});
}

// ---- network stacks --------------------------------------------------------------------

template <class udpT>
void registerUdpType() {
    registerLayerType({"udp", {4}, false, [](layerBuild& b) {
                           udpPortSpec spec = parseUdpPort(b.word(3));
                           if (!isPortNumber(spec.port)) return buildResult::bad();
                           udpT* layer = b.adopt(new udpT(false));
                           layer->setPortRange(int(spec.range));
                           layer->setPortSkip(int(spec.skip));
                           b.link(b.parent, "udp/" + spec.port, layer);
                           return buildResult::main(layer);
                       }});
}

template <class tcpT>
void registerTcpType() {
    registerLayerType({"tcp", {4}, false, [](layerBuild& b) {
                           if (!isPortNumber(b.word(3))) return buildResult::bad();
                           tcpT* layer = b.adopt(new tcpT());
                           b.link(b.parent, "tcp/" + b.word(3), layer);
                           layer->setLocalPortRange(1024, 10);
                           return buildResult::main(layer);
                       }});
}

// "router" other-ip: the primary layer on the parent, the secondary on the named ip layer.
template <class routerT>
void registerRouterType() {
    registerLayerType({"router", {4}, false, [](layerBuild& b) {
                           protocol* other = protocol::findByTag(b.word(3));
                           if (!other) return buildResult::bad();
                           routerT* first = b.adopt(new routerT());
                           b.link(b.parent, "router", first);
                           first->setSecondary(false);
                           routerT* second = b.adopt(new routerT());
                           b.link(other, "router", second);
                           second->setSecondary(true);
                           first->setPeer(second);
                           second->setPeer(first);
                           b.onDiscard([first, second] {
                               first->setPeer(nullptr);
                               second->setPeer(nullptr);
                           });
                           second->init();
                           b.markInitialised(second);
                           return buildResult::main(first);
                       }});
}

// "dhcp": a server, switched on before the layer is linked.
template <class dhcpT>
void registerDhcpType() {
    registerLayerType({"dhcp", {3}, false, [](layerBuild& b) {
                           dhcpT* layer = b.adopt(new dhcpT());
                           layer->setServerSupport(true);
                           b.link(b.parent, "dhcp", layer);
                           return buildResult::main(layer);
                       }});
}

template <class ipT, class icmpT, class icmp6T, class udpT, class dnsT>
void registerIpTypes() {
    for (const char* typeWord : {"ip", "ipv6"}) {
        const bool v6 = std::string(typeWord) == "ipv6";
        // 4 words: the address comes later (DHCP or link-local), or an IPv6 address with its
        // prefix length.
        registerLayerType({typeWord, {4}, false, [v6](layerBuild& b) {
                               const std::string& spec = b.word(3);
                               const std::string folded = foldedLower(spec);
                               if (spec == "dhcp" || folded == "link-local") {
                                   ipT* layer = b.adopt(new ipT(v6));
                                   b.link(b.parent, "0.0.0.0", layer);
                                   if (spec == "dhcp") layer->setDhcp(true);
                                   else layer->setLinkLocal(true);
                                   b.reply = std::to_string(layer->getInstanceId());
                                   return buildResult::main(layer);
                               }
                               size_t slash = spec.find('/');
                               if (slash == std::string::npos) return buildResult::bad();
                               std::string address = spec.substr(0, slash);
                               bool isV6 = false;
                               if (!isAddressLiteral(address, isV6) || !isV6 ||
                                   !compressIpv6Text(address))
                                   return buildResult::bad();
                               ipT* layer = b.adopt(new ipT(v6));
                               layer->setIpv6(true);
                               layer->setPrefixLength(int(leadingNumber(spec.substr(slash + 1))));
                               b.link(b.parent, address, layer);
                               icmp6T* icmp = b.adopt(new icmp6T());
                               b.link(layer, "icmp6", icmp);
                               if (!b.tag.empty()) icmp->setTag(b.tag + "-icmp6");
                               b.reply = std::to_string(layer->getInstanceId()) + " " +
                                         std::to_string(icmp->getInstanceId());
                               return buildResult::main(layer);
                           }});
        // 6 or 7 words: address range, gateway, mask and an optional DNS server.
        registerLayerType({typeWord, {6, 7}, false, [v6](layerBuild& b) {
                               ipRangeSpec spec;
                               if (!parseIpRange(b.word(3), spec)) return buildResult::bad();
                               ipT* last = nullptr;
                               udpT* lastUdp = nullptr;
                               std::vector<protocol*> earlier;   // the addresses before the last
                               for (long k = 0; k < spec.count; ++k) {
                                   const long i = spec.first + k;
                                   if (last) {
                                       // Every address of the range answers: the layers before
                                       // the last run too, each with its DNS udp layer.
                                       earlier.push_back(last);
                                       if (lastUdp) earlier.push_back(lastUdp);
                                       lastUdp = nullptr;
                                   }
                                   ipT* layer = b.adopt(new ipT(v6));
                                   if (!b.tag.empty()) {
                                       b.agent.log(7, "%s: setting tag %s", "server::newLayer",
                                                   b.tag.c_str());
                                       layer->setTag(b.tag);
                                   }
                                   b.giveEvents(layer);
                                   layer->setAddressParameters(int(spec.a), int(spec.b));
                                   b.link(b.parent, spec.prefix + std::to_string(i), layer);
                                   layer->setGatewayAndMask(b.word(4), b.word(5));
                                   protocol* icmp = v6 ? static_cast<protocol*>(b.adopt(new icmp6T()))
                                                       : static_cast<protocol*>(b.adopt(new icmpT()));
                                   b.giveEvents(icmp);
                                   b.link(layer, v6 ? "icmp6" : "icmp", icmp);
                                   if (!b.tag.empty()) icmp->setTag(b.tag + "-icmp");
                                   b.reply = std::to_string(layer->getInstanceId()) + " " +
                                             std::to_string(icmp->getInstanceId());
                                   if (b.count() == 7) {
                                       layer->addDnsServer(b.word(6));
                                       udpT* udp = b.adopt(new udpT(true));
                                       b.giveEvents(udp);
                                       if (!b.tag.empty()) udp->setTag(b.tag + "-dnsudp");
                                       b.link(layer, "udp/53", udp);
                                       dnsT* dns = b.adopt(new dnsT());
                                       b.link(udp, "dns", dns);
                                       if (!b.tag.empty()) dns->setTag(b.tag + "-dnsraw");
                                       b.reply += " " + std::to_string(udp->getInstanceId()) + " " +
                                                  std::to_string(dns->getInstanceId());
                                       lastUdp = udp;
                                   }
                                   last = layer;
                               }
                               if (!last) return buildResult::bad();
                               // The first layer of a range names the whole range in its
                               // definition; the others name nothing of their own.
                               if (spec.count > 1) {
                                   auto* first = earlier.empty() ? last : static_cast<ipT*>(earlier.front());
                                   for (protocol* p : earlier)
                                       if (auto* member = dynamic_cast<ipT*>(p)) member->setRangeMembers(0);
                                   last->setRangeMembers(0);
                                   first->setRangeMembers(int(spec.count));
                               }
                               for (protocol* layer : earlier) b.initBeforeMain(layer);
                               // The DNS udp layer binds on the address of the running ip layer.
                               if (lastUdp) b.initAfterMain(lastUdp);
                               return buildResult::main(last);
                           }});
    }
}

// ---- media stacks ---------------------------------------------------------------------

// The log target of the rtp layer's codecs is given by `giveLogTarget` (the agent's logger
// bridge); without it the codecs keep the rtp layer's default.
template <class rtpT>
void registerRtpType(std::function<void(rtpT&)> giveLogTarget = nullptr) {
    registerLayerType({"rtp", {5}, false, [giveLogTarget](layerBuild& b) {
                           const std::string& media = b.word(3);
                           if (media != "audio" && media != "video") return buildResult::bad();
                           rtpT* layer = b.adopt(new rtpT());
                           std::vector<long> fields;
                           const std::string& list = b.word(4);
                           for (size_t at = 0; fields.size() < 4;) {
                               size_t comma = list.find(',', at);
                               fields.push_back(leadingNumber(list.substr(at, comma - at)));
                               if (comma == std::string::npos) break;
                               at = comma + 1;
                           }
                           fields.resize(4, 0);
                           if (fields[0] & 2) layer->setPassive(true);
                           if (fields[0] & 1) {
                               layer->set("Negotiate_SRTP", "1");
                               layer->set("SRTP_Authentication", fields[1] != 0 ? "1" : "0");
                               layer->set("SRTP_Cypher", std::to_string(fields[2] & 0xFF));
                               layer->set("Encrypt_RTCP", fields[3] != 0 ? "1" : "0");
                           }
                           if (giveLogTarget) giveLogTarget(*layer);
                           layer->setMediaType(media);
                           layer->setBuffering(false);
                           b.link(b.parent, "rtp/" + media, layer);
                           return buildResult::main(layer);
                       }});
}

template <class rtcpT, class rtpT>
void registerRtcpType() {
    registerLayerType({"rtcp", {4}, false, [](layerBuild& b) {
                           protocol* named = protocol::findByTag(b.word(3));
                           auto* media = dynamic_cast<rtpT*>(named);
                           if (!named || named->baseObject::getName() != "rtp" || !media)
                               return buildResult::bad();
                           rtcpT* layer = b.adopt(new rtcpT());
                           layer->setRtp(media);
                           b.link(b.parent, "rtcp", layer);
                           return buildResult::main(layer);
                       }});
}

// Every named rtp layer is looked up before the sip layer is built, so a missing one is
// answered without leaving a half-attached, uninitialised sip layer behind.
template <class sipT, class rtpT>
void registerSipType() {
    registerLayerType({"sip", {3}, true, [](layerBuild& b) {
                           b.agent.log(7, "%s: new SIP interface", "server::newLayer");
                           std::vector<rtpT*> media;
                           for (size_t i = 3; i < b.count(); ++i) {
                               protocol* named = protocol::findByTag(b.word(i));
                               auto* r = dynamic_cast<rtpT*>(named);
                               if (!named || named->baseObject::getName() != "rtp" || !r) {
                                   b.agent.log(7, "%s: RTP stack '%s' not found", "server::newLayer",
                                               b.word(i).c_str());
                                   b.out.writeFormat("%s not found\n", b.word(i).c_str());
                                   return buildResult::answer(false);
                               }
                               media.push_back(r);
                           }
                           sipT* layer = b.adopt(new sipT());
                           b.link(b.parent, "sip", layer);
                           for (rtpT* r : media) {
                               r->setSip(layer);
                               b.onDiscard([r] { r->setSip(nullptr); });
                               layer->addRtp(r);
                           }
                           b.agent.log(7, "%s: SIP activated", "server::newLayer");
                           return buildResult::main(layer);
                       }});
}

// `make` builds the codec object of a class name (as codecClassName gives it), or none.
template <class rtpT, class udpT, class codecT>
void registerCodecType(std::function<std::shared_ptr<codecT>(const std::string& className)> make) {
    registerLayerType({"codec", {4, 5}, false, [make](layerBuild& b) {
                           auto* media = dynamic_cast<rtpT*>(b.parent);
                           const std::string& mediaName = b.parent->getName();
                           size_t slash = mediaName.find('/');
                           if (!media || b.parent->baseObject::getName() != "rtp" ||
                               slash == std::string::npos || !make)
                               return buildResult::bad();
                           std::vector<protocol*> udps;
                           b.parent->collectLower("udp", udps);
                           long rounds = 0;
                           for (protocol* u : udps)
                               if (auto* port = dynamic_cast<udpT*>(u)) rounds += port->getPortRange();
                           const std::string kind = mediaName.substr(slash + 1);
                           const std::string& name = b.word(3);
                           const std::string className = codecClassName(kind, name);
                           std::shared_ptr<codecT> previous;
                           for (long round = 0; round < rounds; ++round) {
                               std::shared_ptr<codecT> codec;
                               if (!className.empty()) codec = make(className);
                               if (!codec) continue;
                               if (b.count() == 5 && codec->getAllowDynamicPt()) {
                                   uint8_t pt = uint8_t(leadingNumber(b.word(4)) & 0xFF);
                                   codec->setPayloadTypeRx(pt);
                                   codec->setPayloadTypeTx(pt);
                               }
                               if (previous) previous->setNext(codec);
                               std::string error;
                               if (!media->addCodec(codec, 0, error)) {
                                   b.out.writeFormat("%s\n", error.c_str());
                                   return buildResult::answer(false);
                               }
                               codec->createStack();
                               codec->setLogTarget(media->getLogTarget());
                               previous = codec;
                               if (round == rounds - 1) {
                                   b.out.writeFormat("%s\n", name.c_str());
                                   return buildResult::answer(true);
                               }
                           }
                           return buildResult::bad();
                       }});
}

} // namespace vq
