// The functions that change the configuration a script runs against: a new layer in a client's
// element tree and on its agent, the client's configuration saved to a file, and single
// settings of SIP, quality, Wireshark and IoT sensor or actuator layers.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "core/util/textConversion.h"
#include "elements/layerRequests.h"
#include "elements/network/wiresharkElement.h"
#include "elements/networkElement.h"
#include "scripting/scriptCommands.h"
#include "scripting/scriptQueries.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace vq {

namespace {

// The texts of the arguments from..to; false when one has no text form.
bool readTexts(lua_State* state, int from, int to, std::vector<std::string>& texts) {
    texts.clear();
    for (int i = from; i <= to; ++i) {
        std::string text;
        if (!argumentText(state, i, text)) return false;
        texts.push_back(std::move(text));
    }
    return true;
}

coordinator* ownerOf(lua_State* state) {
    scriptStateInfo* info = scriptStateOf(state);
    return info ? info->owner : nullptr;
}

// The element of a layer argument when it is of the type key; null otherwise.
networkElement* elementOfKind(lua_State* state, const std::string& layer, const char* typeKey) {
    scriptStateInfo* info = scriptStateOf(state);
    networkElement* element = info ? findLayerElement(*info, layer) : nullptr;
    return element && element->getTypeKey() == typeKey ? element : nullptr;
}

// ---- newElement, saveCfg --------------------------------------------------------------------------

int luaNewElement(lua_State* state) {
    std::vector<std::string> texts;
    if (lua_gettop(state) != 5 || !readTexts(state, 1, 5, texts)) raiseScriptError(state, "newElement: incorrect argument");
    const std::string &clientName = texts[0], &layer = texts[1], &parentName = texts[2], &typeKey = texts[3],
                      &parameter = texts[4];
    coordinator* owner = ownerOf(state);
    if (!owner) {
        lua_pushboolean(state, 0);
        return 1;
    }
    client* link = owner->findClient(clientName);
    if (!link) raiseScriptError(state, "newElement: client not found");
    networkElement* parent = link->findElement(parentName);
    if (!parent) raiseScriptError(state, "newElement: parent not found");
    // Every name and every word of the parameter goes out quoted, so that the agent keeps their
    // case and a quote or a blank inside stays inside its word.
    std::string command = "new/" + quoteCommandWord(layer) + " " + quoteCommandWord(parentName) + " " +
                          quoteCommandWord(typeKey);
    size_t start = 0;
    while (start < parameter.size()) {
        const size_t blank = parameter.find(' ', start);
        const size_t end = blank == std::string::npos ? parameter.size() : blank;
        if (end > start) command += " " + quoteCommandWord(parameter.substr(start, end - start));
        start = end + 1;
    }
    // The element joins the tree only once the agent holds its layer: a refused layer (unknown
    // type, unknown parent on the agent, a taken name, a parameter its initialisation refuses)
    // leaves nothing behind that a later call, an apply or a save would take for a layer.
    std::unique_ptr<networkElement> element(createElementOfType(typeKey, link, layer));
    if (!element) {
        lua_pushboolean(state, 0);
        return 1;
    }
    // A name the link knows already stays with its element. The name is taken here, under the
    // map's lock, so that events the new layer raises while it is made find it.
    bool taken = false;
    {
        localLockGuard hold(link->getElementLock());
        taken = link->findElement(element->getRawName()) != nullptr;
        if (!taken) link->addElement(element.get());
    }
    if (taken) {
        lua_pushboolean(state, 0);
        return 1;
    }
    const bool accepted = link->sendCommand(command, false, nullptr, nullptr);
    if (!accepted) {
        link->removeElement(element.get());
        link->removeAlias(element.get());
        lua_pushboolean(state, 0);
        return 1;
    }
    // A layer the agent holds is one that a later apply must not send again and a stop takes down.
    // The link has it registered already; the tree takes it over.
    element->setMade(true);
    parent->addChild(element.release(), false);
    lua_pushboolean(state, 1);
    return 1;
}

int luaSaveCfg(lua_State* state) {
    std::vector<std::string> texts;
    if (lua_gettop(state) != 2 || !readTexts(state, 1, 2, texts)) raiseScriptError(state, "saveCfg: incorrect argument");
    scriptStateInfo* info = scriptStateOf(state);
    client* link = info && info->owner ? info->owner->findClient(texts[0]) : nullptr;
    if (!link) {
        lua_pushboolean(state, 0);
        return 1;
    }
    std::string path, error;
    if (!resolveScriptPath(*info, texts[1], path, error)) raiseScriptError(state, "saveCfg: " + error);
    // False when the file could not be written whole; an earlier file then stays as it was.
    lua_pushboolean(state, link->saveConfiguration(path) ? 1 : 0);
    return 1;
}

// ---- layer settings --------------------------------------------------------------------------------

int sipSetting(lua_State* state, const char* function, const char* parameter) {
    std::vector<std::string> texts;
    if (lua_gettop(state) != 2 || !readTexts(state, 1, 2, texts))
        raiseScriptError(state, std::string(function) + ": wrong number of parameters");
    if (!ownerOf(state)) return 0;
    if (networkElement* element = elementOfKind(state, texts[0], "sip")) setSipSetting(*element, parameter, texts[1]);
    return 0;
}

int luaSetSipUrl(lua_State* state) {
    return sipSetting(state, "setSipUrl", "URL");
}

int luaSetSipProxy(lua_State* state) {
    return sipSetting(state, "setSipProxy", "Proxy");
}

int luaSetQoSPESQPlayer(lua_State* state) {
    std::vector<std::string> texts;
    if (lua_gettop(state) != 2 || !readTexts(state, 1, 2, texts))
        raiseScriptError(state, "setQoSPESQPlayer: wrong number of parameters");
    if (!ownerOf(state)) return 0;
    const bool playing = elementOfKind(state, texts[1], "player") || elementOfKind(state, texts[1], "tts");
    networkElement* quality = elementOfKind(state, texts[0], "qos");
    if (!playing || !quality) raiseScriptError(state, "setQoSPESQPlayer: player is neither player or tts layer");
    quality->setRuntimeParameter("QoS_Player", texts[1], nullptr);
    lua_settop(state, 2);
    return 1;
}

int luaSetWiresharkPCAPFilename(lua_State* state) {
    std::vector<std::string> texts;
    if (lua_gettop(state) != 2 || !readTexts(state, 1, 2, texts))
        raiseScriptError(state, "setWiresharkPCAPFilename: wrong number of parameters");
    if (!ownerOf(state)) return 0;
    networkElement* element = elementOfKind(state, texts[0], "wireshark");
    if (!element) raiseScriptError(state, "setWiresharkPCAPFilename: layer is not a wireshark layer");
    element->setParameter("PCAP_Filename", texts[1]);
    lua_settop(state, 2);
    return 1;
}

int luaWiresharkPcapStop(lua_State* state) {
    std::string layer;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, layer))
        raiseScriptError(state, "wiresharkStopPcap: wrong number of parameters");
    if (!ownerOf(state)) return 0;
    networkElement* element = elementOfKind(state, layer, "wireshark");
    if (!element) raiseScriptError(state, "wiresharkStopPcap: layer is not a wireshark layer");
    if (element->query("Stop_PCAP", false, nullptr).empty())
        raiseScriptError(state, "wiresharkStopPcap: failed to stop capture");
    // The element fetches the capture into its "PCAP_Filename" file.
    if (auto* wireshark = dynamic_cast<wiresharkElement*>(element)) wireshark->stopPcap(nullptr);
    else stopPcap(*element);
    lua_settop(state, 1);
    return 1;
}

// ---- IoT sensors and actuators -------------------------------------------------------------------

int luaIotSensorAddUri(lua_State* state) {
    const int count = lua_gettop(state);
    std::string layer, uri;
    if (count < 3 || !argumentText(state, 1, layer) || !argumentText(state, 2, uri) || !lua_isnumber(state, 3))
        raiseScriptError(state, "iotSensorAddUri: incorrect argument");
    const double delta = std::trunc(double(lua_tonumber(state, 3)));
    // A large delta has hundreds of digits in this form: all of them are sent.
    const double shown = delta == 0 ? 0.0 : delta;
    std::string entry(size_t(std::max(0, snprintf(nullptr, 0, "%.0f", shown))), '\0');
    snprintf(entry.data(), entry.size() + 1, "%.0f", shown);
    entry += ":" + uri;
    for (int i = 4; i <= count; ++i) {
        std::string value;
        if (!argumentText(state, i, value)) raiseScriptError(state, "iotSensorAddUri: incorrect argument");
        entry += ":" + value;
    }
    // The layer reads the entry up to its closing quote: a quote inside would cut it short.
    if (entry.find('"') != std::string::npos) raiseScriptError(state, "iotSensorAddUri: incorrect argument");
    const std::string command = "Add \"" + entry + "\"";
    lua_settop(state, 0);
    lua_pushlstring(state, layer.data(), layer.size());
    lua_pushlstring(state, command.data(), command.size());
    return luaQuery(state);
}

} // namespace

const std::vector<scriptFunction>& configFunctionTable() {
    static const std::vector<scriptFunction> table = {
        {"newElement", luaNewElement, "util", "Create new Component", "client,layer,parent,type,parameter", 3},
        {"saveCfg", luaSaveCfg, "util", "Save Configuration", "client,name", 3},
        {"setSipUrl", luaSetSipUrl, "sip", "Set URL", "layer,url", 3},
        {"setSipProxy", luaSetSipProxy, "sip", "Set Proxy", "layer,url", 3},
        {"setQoSPESQPlayer", luaSetQoSPESQPlayer, "qos", "Assigns player/tts reference", "layer,reference", 3},
        {"setWiresharkPCAPFilename", luaSetWiresharkPCAPFilename, "wireshark", "Set the wireshark layer PCAP filename",
         "layer,filename", 3},
        {"wiresharkPcapStop", luaWiresharkPcapStop, "wireshark", "Stop PCAP", "layer", 3},
        {"iotSensorAddUri", luaIotSensorAddUri, "iotSensor", "Add URI", "layer,uri,delta", 3},
    };
    return table;
}

} // namespace vq
