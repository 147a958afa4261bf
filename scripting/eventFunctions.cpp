// Reading and waiting for layer events, the blocking lists that make a query wait for the event
// it causes, the IP layer's state, and the event predicates.
//
// Every wait sleeps on the process-wide event signal (an element filed an event, a run state
// changed) with its deadline, so an event ends a wait at once and a break or exit ends every
// wait at once.
#include "controller/coordinator.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/eventSignal.h"
#include "elements/networkElement.h"
#include "scripting/scriptQueries.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace vq {

namespace {

// The blocking lists and the block-on word hold at most this many characters.
constexpr size_t blockingListLimit = 1279;

scriptStateInfo& infoOf(lua_State* state) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info) raiseScriptError(state, "script state without its record");
    return *info;
}

void pushText(lua_State* state, const std::string& text) {
    lua_pushlstring(state, text.data(), text.size());
}

// The layer argument of the waits: text, else the function's missing-interface text.
std::string waitLayer(lua_State* state, const char* name) {
    std::string layer;
    if (!argumentText(state, 1, layer)) raiseScriptError(state, std::string(name) + ": missing interface");
    return layer;
}

// Waits on the layers for an event that holds the filter; the arguments are (layer [, time-out]).
std::string waitWithFilter(lua_State* state, const char* name, const std::string& filter) {
    const int count = lua_gettop(state);
    if (count != 1 && count != 2) raiseScriptError(state, std::string(name) + ": incorrect argument");
    const std::string layer = waitLayer(state, name);
    const int timeoutMs = count == 2 ? timeoutArgument(state, 2) : -1;
    return waitForEventOnLayers(state, timeoutMs, filter, layer);
}

} // namespace

int timeoutArgument(lua_State* state, int index) {
    const double value = lua_tonumber(state, index);
    if (std::isnan(value)) return 0;
    const double whole = std::trunc(value);
    if (whole >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (whole <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return int(whole);
}

namespace {

// ---- reading and waiting --------------------------------------------------------------------------

int luaGetEvent(lua_State* state) {
    const int count = lua_gettop(state);
    if (count != 1 && count != 2) raiseScriptError(state, "getEvent: incorrect argument");
    const int timeoutMs = count == 2 ? timeoutArgument(state, 2) : 0;
    std::string layer;
    if (!argumentText(state, 1, layer)) raiseScriptError(state, "getEvent: cannot find main element");
    scriptStateInfo& info = infoOf(state);
    layerArgument argument = splitLayerArgument(info, layer, "none");
    toLowerInPlace(argument.session);
    networkElement* element = findLayerElement(info, argument.name);
    if (!element) raiseScriptError(state, "getEvent: cannot find element " + layer);
    pushText(state, readEventFromQueue(info.owner, element, argument.session, timeoutMs));
    return 1;
}

int luaWaitForEvent(lua_State* state) {
    const int count = lua_gettop(state);
    if (count < 1 || count > 3) raiseScriptError(state, "waitForEvent: incorrect argument");
    const std::string layer = waitLayer(state, "waitForEvent");
    std::string filter;
    if (count >= 2) argumentText(state, 2, filter);
    const int timeoutMs = count == 3 ? timeoutArgument(state, 3) : -1;
    const std::string event = waitForEventOnLayers(state, timeoutMs, filter, layer);
    if (event.empty()) raiseScriptError(state, "waitForEvent: unexpected error (element:" + layer + ")");
    pushText(state, event);
    return 1;
}

int luaSipWaitForCallEstablished(lua_State* state) {
    const std::string event = waitWithFilter(state, "sipWaitForCallEstablished", "invite_ack");
    std::vector<std::string> fields;
    if (event.empty() || !matchPattern(event, "# # #", fields) || fields.size() < 3) {
        lua_pushliteral(state, "");
        return 1;
    }
    pushText(state, fields[1]);
    return 1;
}

int luaQosWaitForScore(lua_State* state) {
    const std::string layer = lua_gettop(state) >= 1 && lua_type(state, 1) == LUA_TSTRING ? lua_tostring(state, 1) : "";
    const std::string event = waitWithFilter(state, "qosWaitForScore", "QoS");
    if (event.empty()) raiseScriptError(state, "qosWaitForScore: unexpected error (element:" + layer + ")");
    // The recorders report "QoS 3.45": the score is the number after the word.
    const size_t word = event.find("QoS");
    const char* number = event.c_str() + (word == std::string::npos ? 0 : word + 3);
    lua_pushnumber(state, strtod(number, nullptr));
    return 1;
}

// ---- blocking lists -------------------------------------------------------------------------------

int luaBlockForEvent(lua_State* state) {
    const int count = lua_gettop(state);
    scriptStateInfo& info = infoOf(state);
    if (count == 0) {
        info.blockingElements.clear();
        info.blockingEvents.clear();
        return 0;
    }
    std::string layer, event;
    if (count != 2 || !argumentText(state, 1, layer) || !argumentText(state, 2, event) ||
        layer.size() > blockingListLimit || event.size() > blockingListLimit)
        raiseScriptError(state, "blockForEvent: incorrect argument");
    info.blockingElements = layer;
    info.blockingEvents = event;
    return returnLastArgument(state);
}

int luaAddBlockingEvent(lua_State* state) {
    std::string layer, event;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, layer) || !argumentText(state, 2, event))
        raiseScriptError(state, "addBlockingEvent: incorrect argument");
    scriptStateInfo& info = infoOf(state);
    scriptStateInfo trial = info;
    addBlockingEntry(trial, layer, event);
    if (trial.blockingElements.size() > blockingListLimit || trial.blockingEvents.size() > blockingListLimit)
        raiseScriptError(state, "addBlockingEvent: incorrect argument");
    info.blockingElements = std::move(trial.blockingElements);
    info.blockingEvents = std::move(trial.blockingEvents);
    return returnLastArgument(state);
}

int luaRemoveBlockingEvent(lua_State* state) {
    std::string layer, event;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, layer) || !argumentText(state, 2, event))
        raiseScriptError(state, "removeBlockingEvent: incorrect argument");
    removeBlockingEntry(infoOf(state), layer, event);
    return returnLastArgument(state);
}

int luaGetBlockingElements(lua_State* state) {
    pushText(state, infoOf(state).blockingElements);
    return 1;
}

int luaGetBlockingEvents(lua_State* state) {
    pushText(state, infoOf(state).blockingEvents);
    return 1;
}

// ---- the IP layer's state ---------------------------------------------------------------------------

// One read of the layer's "State"; false when there is no such element.
bool readIpState(scriptStateInfo& info, const std::string& layer, std::string& value) {
    if (!info.owner) return false;
    const layerArgument argument = splitLayerArgument(info, layer, std::string());
    networkElement* element = findLayerElement(info, argument.name);
    if (!element) return false;
    value = element->getSessionParameter("State", argument.session, nullptr);
    return true;
}

int luaWaitForIpUp(lua_State* state) {
    const int count = lua_gettop(state);
    if (count != 1 && count != 2) raiseScriptError(state, "waitForIpUp: incorrect number of arguments");
    std::string layer;
    if (!argumentText(state, 1, layer)) raiseScriptError(state, "waitForIpUp: invalid interface");
    const int timeoutMs = count == 2 ? timeoutArgument(state, 2) : -1;
    scriptStateInfo& info = infoOf(state);
    using clock = eventSignal::clock;
    auto stopped = [&] { return info.owner && endsWaits(info.owner->getRunState()); };
    std::string value;
    int elapsed = 0;
    for (;;) {
        if (stopped()) {
            lua_pushboolean(state, 0);
            return 1;
        }
        if (!readIpState(info, layer, value)) raiseScriptError(state, "waitForIpUp: cannot find element \"" + layer + "\"");
        if (value == "up") break;
        if (timeoutMs >= 0 && elapsed >= timeoutMs) break;
        if (timeoutMs < -1) break;
        // 100 ms between reads; a change of the run state ends the pause at once.
        const clock::time_point until = clock::now() + std::chrono::milliseconds(100);
        for (uint64_t seen = eventSignal::current(); !stopped() && eventSignal::waitUntil(seen, until);)
            seen = eventSignal::current();
        elapsed += 100;
    }
    if (value != "up") raiseScriptError(state, "waitForIpUp: Timeout, IP interface is still down");
    // The stack above the address settles for a second; a stop ends that pause too.
    const clock::time_point until = clock::now() + std::chrono::milliseconds(1000);
    for (uint64_t seen = eventSignal::current(); !stopped() && eventSignal::waitUntil(seen, until);)
        seen = eventSignal::current();
    lua_pushboolean(state, 1);
    return 1;
}

int luaIsIpUp(lua_State* state) {
    if (lua_gettop(state) != 1) raiseScriptError(state, "isIpUp: incorrect number of arguments");
    std::string layer;
    if (!argumentText(state, 1, layer)) raiseScriptError(state, "isIpUp: invalid interface");
    std::string value;
    lua_pushboolean(state, readIpState(infoOf(state), layer, value) && value == "up");
    return 1;
}

// ---- predicates -------------------------------------------------------------------------------------

enum predicateMode { prefixMode, presenceMode, numberMode, textMode };

struct predicateEntry {
    const char* name;
    const char* category;
    const char* description;
    const char* word;
    predicateMode mode;
};

// In the order of their native functions; an alias names the index of the function it shares.
constexpr predicateEntry predicates[] = {
    {"isEventRawData", "raw", "Data Available Event", "data", prefixMode},
    {"isEventTcpConnected", "tcp", "Connection Established Event", "connected", prefixMode},
    {"isEventTcpTerminated", "tcp", "Connection Terminated Event", "terminated", prefixMode},
    {"isEventHttpBodyRx", "http", "Reception Event", "postBodyRx", presenceMode},
    {"isEventHttpTypeTx", "http", "Transmission Event", "tx", presenceMode},
    {"isEventHttpTypeRx", "http", "Reception Event", "rx", presenceMode},
    {"isEventHttpRequest", "http", "Request Event", "request", prefixMode},
    {"isEventHttpResponse", "http", "Response Event", "response", prefixMode},
    {"isEventHttpStored", "http", "Store Event", "stored", prefixMode},
    {"isEventHttpTimeout", "http", "Timeout Event", "timeout", prefixMode},
    {"isEventSipReplyCode", "sip", "Reply Code Event", "reply", numberMode},
    {"isEventSipRequest", "sip", "Request Event", "request", textMode},
    {"isEventSipCallEstablished", "sip", "Call Established Event", "call_established", prefixMode},
    {"isEventSipCallTerminated", "sip", "Call Terminated Event", "call_terminated", prefixMode},
    {"isEventSipCallRinging", "sip", "Call Ringing Event", "call_ringing", prefixMode},
    {"isEventSipNewMedia", "sip", "New Media Event", "new_media", prefixMode},
    {"isEventSipEndMedia", "sip", "Finish Media Event", "end_media", prefixMode},
    {"isEventSipRegistered", "sip", "Endpoint Registered Event", "registered", prefixMode},
    {"isEventSipSubscribed", "sip", "Endpoint Subscription Event", "subscribed", prefixMode},
    {"isEventSipOptions", "sip", "Options Event", "options", prefixMode},
    {"isEventSipInfo", "sip", "Info Event", "info", prefixMode},
    {"isEventSipMessage", "sip", "Message Event", "sip_message", prefixMode},
    {"isEventBleGapConnected", "ble", "Gap Connected Event", "gap_connected", prefixMode},
    {"isEventBleGapDisconnected", "ble", "Gap Disconnected Event", "gap_disconnected", prefixMode},
    {"isEventBleL2CapSetup", "ble", "L2Cap Setup Event", "l2cap_setup", prefixMode},
    {"isEventBleL2CapReleased", "ble", "L2Cap Release Event", "l2cap_released", prefixMode},
    {"isEventBleData", "ble", "Data Event", "data_in", prefixMode},
    {"isEventMqttConnected", "mqtt", "MQTT Connected Event", "connected", prefixMode},
    {"isEventMqttRequest", "mqtt", "MQTT Request Event", "request", prefixMode},
    {"isEventMqttData", "mqtt", "MQTT Data Event", "data", prefixMode},
    {"isEventCoapResponse", "coap", "Response Event", "response", prefixMode},
    {"isEventRtpSilence", "rtp", "Silence Event", "silence", prefixMode},
    {"isEventRtpVad", "rtp", "Voice Activity Detection Event", "vad", prefixMode},
    {"isEventRtpAdd", "rtp", "Stream Added Event", "added", prefixMode},
    {"isEventRtpRemoved", "rtp", "Stream Removed Event", "removed", prefixMode},
    {"isEventAsrStop", "asr", "Speech Recognization Stopped Event", "finished", prefixMode},
    {"isEventAsrRecognized", "asr", "Speech Recognized Event", "recognized", prefixMode},
    {"isEventPlayerStart", "player", "Start Event", "started", prefixMode},
    {"isEventPlayerStop", "player", "Stop Event", "finished", prefixMode},
    {"isEventIpIfUp", "ip", "Interface Up Event", "ifup", prefixMode},
    {"isEventIpIfDown", "ip", "Interface Down Event", "ifdown", prefixMode},
    {"isEventGeneratorStart", "generator", "Tone Start Event", "start", prefixMode},
    {"isEventGeneratorStop", "generator", "Tone Stop Event", "stop", prefixMode},
    {"isEventDetectorStart", "detector", "Tone Start Event", "start", prefixMode},
    {"isEventDetectorStop", "detector", "Tone Stop Event", "stop", prefixMode},
    {"isEventDetectorSequence", "detector", "Sequence Detected Event", "seq", prefixMode},
    {"isEventDetector0", "detector", "Tone 0 Detected Event", "0", prefixMode},
    {"isEventDetector1", "detector", "Tone 1 Detected Event", "1", prefixMode},
    {"isEventDetector2", "detector", "Tone 2 Detected Event", "2", prefixMode},
    {"isEventDetector3", "detector", "Tone 3 Detected Event", "3", prefixMode},
    {"isEventDetector4", "detector", "Tone 4 Detected Event", "4", prefixMode},
    {"isEventDetector5", "detector", "Tone 5 Detected Event", "5", prefixMode},
    {"isEventDetector6", "detector", "Tone 6 Detected Event", "6", prefixMode},
    {"isEventDetector7", "detector", "Tone 7 Detected Event", "7", prefixMode},
    {"isEventDetector8", "detector", "Tone 8 Detected Event", "8", prefixMode},
    {"isEventDetector9", "detector", "Tone 9 Detected Event", "9", prefixMode},
    {"isEventDetectorPound", "detector", "Tone \\# Detected Event", "#", prefixMode},
    {"isEventDetectorStar", "detector", "Tone * Detected Event", "*", prefixMode},
};
constexpr size_t predicateCount = sizeof predicates / sizeof predicates[0];
static_assert(predicateCount == 58);

template <size_t index>
int predicateFunction(lua_State* state) {
    const predicateEntry& entry = predicates[index];
    switch (entry.mode) {
    case prefixMode:
        return luaMatchEvent(state, entry.word, false, false, false);
    case presenceMode:
        return luaMatchEvent(state, entry.word, true, false, true);
    case numberMode:
        return luaMatchEvent(state, entry.word, true, true, false);
    case textMode:
        break;
    }
    return luaMatchEvent(state, entry.word, true, false, false);
}

template <size_t... index>
constexpr std::array<lua_CFunction, sizeof...(index)> predicateFunctions(std::index_sequence<index...>) {
    return {&predicateFunction<index>...};
}
constexpr auto predicateNatives = predicateFunctions(std::make_index_sequence<predicateCount>());

size_t predicateIndex(const char* name) {
    for (size_t i = 0; i < predicateCount; ++i)
        if (std::string(predicates[i].name) == name) return i;
    return 0;
}

} // namespace

// The predicates take a position in the registration just after the other event functions.
const std::vector<scriptFunction>& eventFunctionTable() {
    static const std::vector<scriptFunction> table = [] {
        std::vector<scriptFunction> list = {
            {"getEvent", luaGetEvent, "util", "Get Event", "layer,timeout", 2},
            {"waitForEvent", luaWaitForEvent, "util", "Wait for Event", "layer,event,timeout", 3},
            {"blockForEvent", luaBlockForEvent, "util", "Block For Event", "layer,event", 2},
            {"addBlockingEvent", luaAddBlockingEvent, "util", "Add Event to List of Blocking Events", "layer,event", 2},
            {"removeBlockingEvent", luaRemoveBlockingEvent, "util", "Remove Event from List of Blocking Events",
             "layer,event", 2},
            {"getBlockingEvents", luaGetBlockingEvents, "util", "Get List of Blocking Events", "", 2},
            {"getBlockingElements", luaGetBlockingElements, "util", "Get List of Blocking Elements", "", 2},
            {"sipWaitForCallEstablished", luaSipWaitForCallEstablished, "sip", "Wait for call established",
             "layer,timeout", 3},
            {"qosWaitForScore", luaQosWaitForScore, "qos", "Wait for QoS score", "layer,timeout", 3},
            {"isIpUp", luaIsIpUp, "ip", "Is IP Layer Up?", "layer", 0},
            {"waitForIpUp", luaWaitForIpUp, "ip", "Block until IP layer is up", "layer", 3},
        };
        for (size_t i = 0; i < predicateCount; ++i)
            list.push_back({predicates[i].name, predicateNatives[i], predicates[i].category, predicates[i].description,
                            "event", 2});
        list.push_back({"isEventTtsStart", predicateNatives[predicateIndex("isEventPlayerStart")], "tts",
                        "Text-to-Speech Start Event", "event", 2});
        list.push_back({"isEventTtsStop", predicateNatives[predicateIndex("isEventPlayerStop")], "tts",
                        "Text-to-Speech Stop Event", "event", 2});
        return list;
    }();
    return table;
}

} // namespace vq
