#pragma once
// Layer construction by type word: the agent's "new" command and the one registry from type
// word (and word count) to the code that builds the layer.
//
// A "new" line is: "new" or "new/<tag>", the parent (a tag, an instance number or "none" for
// the first interface of the interface list), the type word and the type's arguments. A line
// whose type word (with its word count) is not registered is a bad request, so a layer class
// that does not exist yet simply answers as an unknown type.
//
// How a layer subsystem plugs its classes in: add one line to registerBuiltInLayerTypes() in
// agent/layerTypes.cpp when the class lands, using the helpers of agent/stackTypes.h:
//   registerSimpleLayerType<generator>("generator");            // 3 words, key = type word
//   registerFileLayerType<player>("player");                    // 3 or 4 words, setFilename
//   registerTlsType<tls>();                                     // chain, key and cert files
//   registerUdpType<udp>();                                     // "udp" port[#range[/skip]]
//   registerTcpType<tcp>();                                     // "tcp" port
//   registerRouterType<router>();                               // "router" other-side
//   registerDhcpType<dhcpLayer>();                              // "dhcp" (a server)
//   registerIpTypes<ip, icmp, icmp6, udp, dns>();               // "ip", "ipv6" (4, 6, 7 words)
//   registerRtpType<rtp>(giveLogger);                           // "rtp" media flags
//   registerRtcpType<rtcp, rtp>();  registerSipType<sip, rtp>();
//   registerCodecType<rtp, udp, baseCodec>(makeCodecByClassName);
// Each helper names the member functions it calls (the names the layer classes publish, such
// as ip::setGatewayAndMask or udp::setPortRange); types with arguments that none of the
// helpers covers register a layerType with a builder of their own.
//
// Construction that fails after a layer was linked (initialisation refused, no address for an
// ip layer over an OS-transport interface) never leaves a half-built layer in the graph: every
// layer the line built is unlinked from its lower layers and deleted before the failure is
// answered, so no packet reaches an uninitialised layer.
#include "agent/server.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq {

class protocol;
class session;

// What a builder works with while it builds one "new" line.
class layerBuild {
public:
    layerBuild(server& agent, session& out, const commandWords& words, protocol* parent,
               std::string tag)
        : agent(agent), out(out), words(words), parent(parent), tag(std::move(tag)) {}
    ~layerBuild();
    layerBuild(const layerBuild&) = delete;
    layerBuild& operator=(const layerBuild&) = delete;

    server& agent;
    session& out;
    const commandWords& words;
    protocol* parent;
    const std::string tag;     // empty: no tag
    std::string reply;         // working reply text; empty: the main layer's number

    // Takes a freshly made layer into the build: it is deleted again unless the build is kept.
    template <class T>
    T* adopt(T* layer) {
        built.push_back(layer);
        return layer;
    }
    // Links the layer on a lower layer under the key (a taken key gets "*" appended). The layer
    // knows its lower layer and name at once; it enters the lower layer's list, where packets
    // reach it, only when the build is kept, once it is whole (initialised, tagged, logging).
    bool link(protocol* lower, const std::string& key, protocol* layer);
    // Gives the layer the agent's event callback.
    void giveEvents(protocol* layer);
    // A step to run when the build is discarded (clears a pointer another layer keeps).
    void onDiscard(std::function<void()> undo) { undos.push_back(std::move(undo)); }
    // Marks a layer as initialised: a discarded build closes it before deleting it.
    void markInitialised(protocol* layer) { initialised.push_back(layer); }
    // A helper layer that is initialised right after the main layer (a layer that needs the
    // main layer running, such as the udp/53 layer that binds on the ip layer's address).
    void initAfterMain(protocol* layer) { afterMain.push_back(layer); }
    const std::vector<protocol*>& helpersToInit() const { return afterMain; }
    // A layer that runs beside the main layer (the other addresses of an ip range) and is
    // initialised, in the order given, before it; it gets the agent and its log settings too.
    void initBeforeMain(protocol* layer) { beforeMain.push_back(layer); }
    const std::vector<protocol*>& siblingsToInit() const { return beforeMain; }
    // The word at a position of the line (empty past the end).
    const std::string& word(size_t index) const;
    size_t count() const { return words.size(); }

    // Unlinks and deletes everything built; the build stays empty.
    void discard();
    // Hands everything built to the graph: each link enters its lower layer's list, the
    // highest first, so a layer is reachable only once the layers above it are in place.
    void keep();

private:
    struct pendingLink {
        protocol* lower;
        std::string key;
        protocol* upper;
    };
    std::vector<protocol*> built;
    std::vector<pendingLink> links;
    std::vector<protocol*> initialised;
    std::vector<protocol*> afterMain;
    std::vector<protocol*> beforeMain;
    std::vector<std::function<void()>> undos;
};

// How a builder ended.
struct buildResult {
    enum kind { badRequest, built, answered };
    kind what = badRequest;
    protocol* layer = nullptr;   // built: the main layer, which the common steps finish
    bool result = false;         // answered: the command's result (the builder wrote the reply)

    static buildResult bad() { return {}; }
    static buildResult main(protocol* layer) { return {built, layer, false}; }
    static buildResult answer(bool result) { return {answered, nullptr, result}; }
};

using layerBuilder = std::function<buildResult(layerBuild& build)>;

struct layerType {
    std::string word;              // compared exactly
    std::vector<size_t> counts;    // accepted word counts of the whole line
    bool orMore = false;           // also every count above the last one
    layerBuilder build;

    bool acceptsCount(size_t n) const;
};

// Enters a type. An entry with the same word and an overlapping word count is replaced, so a
// real class takes over from a test double and the other way round.
void registerLayerType(layerType type);
// Removes every entry of the word.
void unregisterLayerType(const std::string& word);
// Every registered type word once, in the order in which "new" tests them (the catalogue).
std::vector<std::string> registeredTypeWords();
// The entry for a word and word count, or none.
std::optional<layerType> findLayerType(const std::string& word, size_t count);

// Keeps the registry as it is now and puts it back on destruction (tests that register their
// own types under real words).
class layerTypeSnapshot {
public:
    layerTypeSnapshot();
    ~layerTypeSnapshot();
    layerTypeSnapshot(const layerTypeSnapshot&) = delete;
    layerTypeSnapshot& operator=(const layerTypeSnapshot&) = delete;

private:
    std::vector<layerType> saved;
    std::function<bool(server&, session&, const commandWords&, const std::vector<std::string>&)> expander;
};

// Expands a definition named by the type word of a "new" line (the parent already checked);
// the result is the command's result. Installed by the definitions' command family.
using definitionExpander = std::function<bool(server& agent, session& out, const commandWords& words,
                                              const std::vector<std::string>& elements)>;
void setDefinitionExpander(definitionExpander expander);

// The "new" command family; installed on every server.
void installLayerConstruction(server& agent);
std::optional<bool> newLayerCommand(server& agent, session& out, const commandWords& words);

// Number helpers of the argument words: the leading decimal digits (0 without digits), and the
// same that refuses a text without leading digits.
long leadingNumber(const std::string& text);
std::optional<long> decimalNumber(const std::string& text);

// A file name given as a layer argument: a bare name of a file in the temporary folder (where
// "xfer" stores what a controller ships) is that file; other names resolve inside the home or
// temporary folder. False with the error text when the name leads elsewhere.
bool resolveLayerFile(const std::string& name, std::string& resolved, std::string& error);

// The fixed names of the agent's virtual media, and the answer to a command that names an
// interface the agent does not have (with how to switch virtual media on when they are off).
// virtualMediumName gives the medium's name for its name in any case (an unquoted command word
// arrives in lower case), empty for any other name.
bool isVirtualMediumName(const std::string& name);
std::string virtualMediumName(const std::string& name);
std::string missingInterfaceText(const server& agent, const std::string& name);

} // namespace vq
