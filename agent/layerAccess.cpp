// The layer access commands. Each family answers nothing for a line that is not one of its
// forms or whose layer or operation fails, so that the interpreter goes on and ends such a
// line as a bad request.
#include "agent/layerAccess.h"

#include "agent/layerTypes.h"
#include "agent/server.h"
#include "agent/session.h"
#include "core/protocol.h"
#include "core/util/process.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "link/lowLevelIf.h"
#include "link/lowLevelIfList.h"

#include <mutex>
#include <optional>

namespace vq {

namespace {

using result = std::optional<bool>;

std::mutex servicesMutex;
layerAccessServices& services() {
    static layerAccessServices s;
    return s;
}

layerAccessServices currentServices() {
    std::lock_guard g(servicesMutex);
    return services();
}

// A layer address: tag or instance number, optionally followed by "/" and an access id.
// With giveAccessId the access id (empty without "/") is handed to the layer found.
protocol* findLayer(const std::string& address, bool giveAccessId) {
    size_t slash = address.find('/');
    protocol* layer = protocol::findByTag(address.substr(0, slash));
    if (layer && giveAccessId)
        layer->setAccessId(slash == std::string::npos ? std::string() : address.substr(slash + 1));
    return layer;
}

// ---- activate if ------------------------------------------------------------------------

result activateCommand(server& agent, session& s, const commandWords& w) {
    if (w[0] != "activate" || w.size() < 4 || w[1] != "if") return std::nullopt;
    auto* itf = dynamic_cast<lowLevelIf*>(protocol::findByTag(w[3]));
    // A virtual medium named by an unquoted word (which arrives in lower case) is still the medium.
    const std::string medium = virtualMediumName(w[3]);
    if (!itf && !medium.empty()) itf = dynamic_cast<lowLevelIf*>(protocol::findByTag(medium));
    if (!itf) {
        s.writeFormat("%s\n", missingInterfaceText(agent, medium.empty() ? w[3] : medium).c_str());
        return false;
    }
    itf->setOsTransport(toInt(w[2].c_str()) != 0);
    if (itf->listen()) {
        s.writeFormat("%d\n", itf->getInstanceId());
        return true;
    }
    s.writeFormat("cannot listen\n");
    return false;
}

// ---- query, querynb ---------------------------------------------------------------------

result queryCommand(server& agent, session& s, const commandWords& w) {
    const bool nonBlocking = w[0] == "querynb";
    if ((w[0] != "query" && !nonBlocking) || w.size() < 2) return std::nullopt;
    protocol* layer = findLayer(w[1], true);
    if (!layer) return std::nullopt;

    if (w.size() == 4 && w[2] == "sessionlog") {
        int mode = toInt(w[3].c_str());
        if (mode == 1 || mode == 2) {
            // The mirror holds the session while it writes a line, so a session that ends
            // meanwhile is never written to after it is gone.
            if (std::shared_ptr<session> held = s.weak_from_this().lock()) {
                layer->setSessionSink(std::shared_ptr<sessionSink>(held), mode == 2);
            } else {
                layer->setSessionSink(&s, mode == 2);
                s.attach(layer);
            }
        } else {
            layer->setSessionSink(nullptr, false);
        }
        s.writeFormat("ok\n");
        return true;
    }

    commandWords words(w.begin() + 2, w.end());
    if (nonBlocking) {
        agent.log(7, "%s: querynb (pending) => %s", "server::newInDataParsedAux", w[1].c_str());
        agent.startPending(s, layer, std::move(words));
        return true;
    }
    std::string text;
    if (!layer->query(words, text)) {
        // A layer that tells why the command failed is answered with its reason.
        if (text.empty()) return std::nullopt;
        s.writeFormat("%s\n", text.c_str());
        return false;
    }
    s.writeFormat("%s\n", text.c_str());
    return true;
}

// ---- get --------------------------------------------------------------------------------

result getCommand(server& agent, session& s, const commandWords& w) {
    const size_t count = w.size();
    if (w[0] != "get" || count < 2 || count > 4) return std::nullopt;

    if (count == 2 && w[1] == "prot") {
        std::string text;
        const int end = protocol::getInstanceCounter();
        for (int i = 1; i < end; ++i) {
            protocol* layer = protocol::findByInstance(i);
            if (!layer) continue;
            if (i != 1) text += ",";
            text += layer->getTag();
        }
        s.writeFormat("%s\n", text.c_str());
        return true;
    }
    if (count == 2 && w[1] == "multiple_access") {
        s.writeFormat("%s\n", agent.getMultipleAccess() ? "1" : "0");
        return true;
    }
    if (count == 3 && w[2] == "count") {
        s.writeFormat("%d\n", protocol::countInstances(w[1]));
        return true;
    }
    if (count == 2 && equalsNoCase(w[1], "List_Voices")) {
        layerAccessServices sv = currentServices();
        s.writeFormat("%s\n", sv.listVoices ? sv.listVoices().c_str() : "");
        return true;
    }
    if (count == 2 && equalsNoCase(w[1], "AudioCfg")) {
        layerAccessServices sv = currentServices();
        std::string text;
        std::vector<std::string> devices;
        if (sv.playbackDevices) devices = sv.playbackDevices();
        for (size_t i = 0; i < devices.size(); ++i)
            text += "speaker:" + std::to_string(i) + ":" + devices[i] + "\n";
        devices.clear();
        if (sv.captureDevices) devices = sv.captureDevices();
        for (size_t i = 0; i < devices.size(); ++i)
            text += "mic:" + std::to_string(i) + ":" + devices[i] + "\n";
        s.writeStr(text);
        return true;
    }

    if (protocol* layer = findLayer(w[1], true)) {
        auto answer = [&](const std::string& text) {
            if (text.empty()) return result();
            s.writeFormat("%s\n", text.c_str());
            return result(true);
        };
        if (count == 4 && w[2] == "codec") {
            layerAccessServices sv = currentServices();
            if (layer->baseObject::getName() != "rtp" || !sv.getCodec) return std::nullopt;
            return answer(sv.getCodec(layer, w[3]));
        }
        if (count >= 3 && w[2] == "stats") {
            std::string text;
            if (!layer->getStats(text, count == 4 ? w[3] : std::string())) return std::nullopt;
            s.writeFormat("%s\n", text.c_str());
            return true;
        }
        if (count == 3 && w[2] == "tag") return answer(layer->getTag());
        if (count == 3 && w[2] == "cfg") return answer(layer->getDefinition());
        if (count == 3) {
            std::string listing = layer->get();
            if (listing.empty()) return std::nullopt;
            s.writeFormat("%s\n", lookupListingValue(listing, w[2]).c_str());
            return true;
        }
        if (count == 2) return answer(layer->get());
        return std::nullopt;
    }

    // "get define <name>" is answered with the definitions (definitions.cpp).
    return std::nullopt;
}

// ---- reset ------------------------------------------------------------------------------

result resetCommand(session& s, const commandWords& w) {
    if (w[0] != "reset" || w.size() != 2) return std::nullopt;
    protocol* layer = findLayer(w[1], false);
    if (!layer) return std::nullopt;
    layer->reset();
    s.writeFormat("ok\n");
    return true;
}

// ---- set --------------------------------------------------------------------------------

result setCommand(server& agent, session& s, const commandWords& w) {
    const size_t count = w.size();
    if (w[0] != "set" || count < 2) return std::nullopt;
    if (count == 2 && w[1] == "deployed") {
        s.setDeployed(true);
        return true;
    }
    if (count == 3 && w[1] == "multiple_access") {
        agent.setMultipleAccess(toInt(w[2].c_str()) != 0);
        s.writeFormat("ok\n");
        return true;
    }
    if (count != 4 && count != 6) return std::nullopt;
    protocol* layer = findLayer(w[1], true);
    if (!layer) return std::nullopt;
    if (count == 6) {
        layerAccessServices sv = currentServices();
        if (w[2] != "codec" || layer->baseObject::getName() != "rtp" || !sv.setCodec) return std::nullopt;
        if (!sv.setCodec(layer, w[3], w[4], w[5])) return std::nullopt;
        s.writeFormat("ok\n");
        return true;
    }
    if (w[2] == "tag") {
        layer->setTag(w[3]);
        s.writeFormat("ok\n");
        return true;
    }
    if (!layer->set(w[2], w[3])) return std::nullopt;
    s.writeFormat("ok\n");
    return true;
}

// ---- list -------------------------------------------------------------------------------

bool listLayers(session& s, const commandWords& w) {
    const int count = protocol::getInstanceCounter();
    int from = 1, to = count;
    if (w.size() == 3) {
        const std::string& selection = w[2];
        if (protocol* layer = protocol::findByTag(selection)) {
            from = layer->getInstanceId();
            to = from + 1;
        } else if (toInt(selection.c_str()) == 0) {
            s.writeFormat("unknown tag '%s'\n", selection.c_str());
            return false;
        } else {
            from = toInt(selection.c_str());
            size_t dash = selection.find('-');
            if (dash != std::string::npos) to = toInt(selection.c_str() + dash + 1) + 1;
        }
    }
    if (from > count) from = count;
    if (to > count) to = count;
    else if (to < from) to = from;
    for (int i = from; i < to; ++i)
        if (protocol* layer = protocol::findByInstance(i)) s.writeStr(layer->debugLine());
    return true;
}

result listCommand(server& agent, session& s, const commandWords& w) {
    const size_t count = w.size();
    if (w[0] != "list" || count < 2) return std::nullopt;
    if (count == 2 && w[1] == "com") {
        std::string text;
        for (const std::string& port : agent.serialPortList()) text += (text.empty() ? "" : ",") + port;
        s.writeFormat("%s\n", text.c_str());
        return true;
    }
    if ((count == 2 || count == 3) && w[1] == "if") {
        bool all = count == 3 && toInt(w[2].c_str()) != 0;
        if (std::shared_ptr<lowLevelIfList> list = agent.currentInterfaceList()) {
            std::string text = list->listing(all);
            if (!text.empty()) s.writeStr(text + "\n");
        }
        return true;
    }
    if (count == 3 && (w[1] == "down" || w[1] == "up")) {
        protocol* layer = findLayer(w[2], false);
        if (!layer) return std::nullopt;
        return w[1] == "down" ? agent.printLayerTree(s, layer) : agent.printLayerChain(s, layer);
    }
    if ((count == 2 || count == 3) && w[1] == "prot") return listLayers(s, w);
    return std::nullopt;
}

// ---- remove tag codec name ----------------------------------------------------------------

result removeCodecCommand(session& s, const commandWords& w) {
    if (w[0] != "remove" || w.size() != 4 || w[2] != "codec") return std::nullopt;
    protocol* layer = findLayer(w[1], false);
    layerAccessServices sv = currentServices();
    if (!layer || layer->baseObject::getName() != "rtp" || !sv.removeCodec) return std::nullopt;
    if (!sv.removeCodec(layer, w[3])) return std::nullopt;
    s.writeFormat("%s\n", w[3].c_str());
    return true;
}

} // namespace

void setLayerAccessServices(layerAccessServices newServices) {
    std::lock_guard g(servicesMutex);
    services() = std::move(newServices);
}

void addLayerAccessCommands(server& agent) {
    server* a = &agent;
    agent.addCommandFamily(commandStep::activate,
                           [a](session& s, const commandWords& w) { return activateCommand(*a, s, w); });
    agent.addCommandFamily(commandStep::query,
                           [a](session& s, const commandWords& w) { return queryCommand(*a, s, w); });
    // The order of the forms: "get" with its fixed second words, "reset", the other "get"
    // forms, "set", "list".
    agent.addCommandFamily(commandStep::layerAccess, [a](session& s, const commandWords& w) {
        if (auto r = getCommand(*a, s, w)) return r;
        if (auto r = resetCommand(s, w)) return r;
        if (auto r = setCommand(*a, s, w)) return r;
        return listCommand(*a, s, w);
    });
    agent.addCommandFamily(commandStep::removeCodec, removeCodecCommand);
}

} // namespace vq
