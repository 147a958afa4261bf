// The timer, tone generator and tone detector functions: one request to the element of the
// named layer each, which must be of the function's layer type.
#include "elements/layerRequests.h"
#include "elements/networkElement.h"
#include "scripting/scriptCommands.h"

#include <climits>
#include <cmath>

namespace vq {

namespace {

[[noreturn]] void incorrectArgument(lua_State* state, const char* function) {
    raiseScriptError(state, std::string(function) + ": incorrect argument");
}

// Every text argument of the function; a value without a text form is an incorrect argument.
std::vector<std::string> textArguments(lua_State* state, const char* function, int first, int last) {
    std::vector<std::string> texts;
    for (int i = first; i <= last; ++i) {
        std::string text;
        if (!argumentText(state, i, text)) incorrectArgument(state, function);
        texts.push_back(std::move(text));
    }
    return texts;
}

// The element of the layer named by the first argument, of the type key; raises the function's
// "cannot find element" text when there is none of that name and type. Null when the state has
// no coordinator (the function then returns without a request).
networkElement* typedElement(lua_State* state, const char* function, const std::string& layer, const char* typeKey) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info || !info->owner) return nullptr;
    networkElement* element = findLayerElement(*info, layer);
    if (!element || element->getTypeKey() != typeKey)
        raiseScriptError(state, std::string(function) + ": cannot find element " + layer);
    return element;
}

// The leading decimal digits of a text as a whole number; 0 when there are none.
int leadingNumber(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return int(value);
}

// The items of a sequence: cut at every single blank, two blanks in a row giving an empty item.
std::vector<std::string> sequenceItems(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t blank = text.find(' ', start);
        items.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return items;
}

int pushFlag(lua_State* state, bool flag) {
    lua_pushboolean(state, flag ? 1 : 0);
    return 1;
}

// A number argument (or a numeric text) in whole units, the fraction dropped; an incorrect
// argument for anything else.
int wholeNumber(lua_State* state, const char* function, int index) {
    if (!lua_isnumber(state, index)) incorrectArgument(state, function);
    const lua_Number value = lua_tonumber(state, index);
    // Not a number has no whole value.
    if (std::isnan(value)) incorrectArgument(state, function);
    if (value >= lua_Number(INT_MAX)) return INT_MAX;
    if (value <= lua_Number(INT_MIN)) return INT_MIN;
    return int(value);
}

// A flag given as a number (true when not 0) or a boolean.
bool flagArgument(lua_State* state, const char* function, int index) {
    if (lua_type(state, index) == LUA_TBOOLEAN) return lua_toboolean(state, index) != 0;
    if (!lua_isnumber(state, index)) incorrectArgument(state, function);
    return lua_tonumber(state, index) != 0;
}

// ---- timer ---------------------------------------------------------------------------------------

int luaTimerGetList(lua_State* state) {
    const char* function = "timerGetList";
    if (lua_gettop(state) != 1) incorrectArgument(state, function);
    const auto texts = textArguments(state, function, 1, 1);
    networkElement* element = typedElement(state, function, texts[0], "timer");
    const std::string list = element ? listTimers(*element) : std::string();
    lua_pushlstring(state, list.data(), list.size());
    return 1;
}

int luaTimerAdd(lua_State* state) {
    const char* function = "timerAdd";
    if (lua_gettop(state) != 6) incorrectArgument(state, function);
    std::string layer, event, index;
    if (!argumentText(state, 1, layer) || !argumentText(state, 3, event) || !argumentText(state, 4, index))
        incorrectArgument(state, function);
    const int period = wholeNumber(state, function, 2);
    const bool periodic = flagArgument(state, function, 5);
    const bool temporary = flagArgument(state, function, 6);
    networkElement* element = typedElement(state, function, layer, "timer");
    const bool added = element && addTimers(*element, period, event, index, periodic, temporary);
    if (!added) raiseIfAgentLost(state, element, function);
    return pushFlag(state, added);
}

int luaTimerDelete(lua_State* state) {
    const char* function = "timerDelete";
    if (lua_gettop(state) != 2) incorrectArgument(state, function);
    const auto texts = textArguments(state, function, 1, 2);
    networkElement* element = typedElement(state, function, texts[0], "timer");
    const bool deleted = element && deleteTimers(*element, texts[1]);
    if (!deleted) raiseIfAgentLost(state, element, function);
    return pushFlag(state, deleted);
}

// ---- tone generator --------------------------------------------------------------------------------

int luaGeneratorDtmf(lua_State* state) {
    const char* function = "generatorDtmf";
    const int count = lua_gettop(state);
    if (count != 2 && count != 3) incorrectArgument(state, function);
    std::string layer, digits, duration;
    const bool named = argumentText(state, 1, layer);
    if (!argumentText(state, 2, digits) || (count == 3 && !argumentText(state, 3, duration)))
        incorrectArgument(state, function);
    scriptStateInfo* info = scriptStateOf(state);
    if (!named || !info || !info->owner) raiseScriptError(state, "generatorDtmf: invalid element " + layer);
    networkElement* element = findLayerElement(*info, layer);
    if (!element) raiseScriptError(state, "generatorDtmf: cannot find element " + layer);
    if (element->getTypeKey() != "generator")
        raiseScriptError(state, "generatorDtmf: element " + layer + " is not a generator");
    int durationMs = leadingNumber(duration);
    // The generator cannot play shorter digits than 40 ms.
    if (durationMs > 0 && durationMs < 40) durationMs = 40;
    return pushFlag(state, sendDtmf(*element, digits, durationMs, info->sessionId));
}

int luaGeneratorSingle(lua_State* state) {
    const char* function = "generatorSingle";
    if (lua_gettop(state) != 2) incorrectArgument(state, function);
    const auto texts = textArguments(state, function, 1, 2);
    networkElement* element = typedElement(state, function, texts[0], "generator");
    return pushFlag(state, element && playTone(*element, texts[1]));
}

int luaGeneratorDouble(lua_State* state) {
    const char* function = "generatorDouble";
    if (lua_gettop(state) != 3) incorrectArgument(state, function);
    const auto texts = textArguments(state, function, 1, 3);
    networkElement* element = typedElement(state, function, texts[0], "generator");
    // The second frequency goes first.
    return pushFlag(state, element && playDoubleTone(*element, texts[2], texts[1]));
}

// ---- tone detector ---------------------------------------------------------------------------------

int luaDetectorClear(lua_State* state) {
    const char* function = "detectorClear";
    if (lua_gettop(state) != 1) incorrectArgument(state, function);
    const auto texts = textArguments(state, function, 1, 1);
    networkElement* element = typedElement(state, function, texts[0], "detector");
    return pushFlag(state, element && clearDetector(*element));
}

int detectorChange(lua_State* state, const char* function, const char* operation, const char* kind) {
    if (lua_gettop(state) != 2) incorrectArgument(state, function);
    const auto texts = textArguments(state, function, 1, 2);
    networkElement* element = typedElement(state, function, texts[0], "detector");
    return pushFlag(state, element && changeDetector(*element, operation, kind, texts[1]));
}

int luaDetectorAddDtmf(lua_State* state) {
    return detectorChange(state, "detectorAddDtmf", "add", "dtmf");
}

int luaDetectorAddSingle(lua_State* state) {
    return detectorChange(state, "detectorAddSingle", "add", "single");
}

int luaDetectorRemoveDtmf(lua_State* state) {
    return detectorChange(state, "detectorRemoveDtmf", "remove", "dtmf");
}

int luaDetectorRemoveSingle(lua_State* state) {
    return detectorChange(state, "detectorRemoveSingle", "remove", "single");
}

int luaDetectorAddSeqDtmf(lua_State* state) {
    const char* function = "detectorAddSeqDtmf";
    if (lua_gettop(state) != 3) incorrectArgument(state, function);
    const auto texts = textArguments(state, function, 1, 3);
    networkElement* element = typedElement(state, function, texts[0], "detector");
    return pushFlag(state, element && addDtmfSequence(*element, sequenceItems(texts[1]), texts[2]));
}

int luaDetectorAddSeqSingle(lua_State* state) {
    const char* function = "detectorAddSeqSingle";
    if (lua_gettop(state) != 3) incorrectArgument(state, function);
    const auto texts = textArguments(state, function, 1, 3);
    networkElement* element = typedElement(state, function, texts[0], "detector");
    if (!element) return pushFlag(state, false);
    std::vector<int> frequencies;
    for (const std::string& item : sequenceItems(texts[1])) frequencies.push_back(leadingNumber(item));
    return pushFlag(state, addToneSequence(*element, frequencies, texts[2]));
}

} // namespace

const std::vector<scriptFunction>& toneFunctionTable() {
    static const std::vector<scriptFunction> table = {
        {"timerGetList", luaTimerGetList, "timer", "Get List", "layer", 3},
        {"timerAdd", luaTimerAdd, "timer", "Add Timer", "layer,period,event,index,periodc,temp", 3},
        {"timerDelete", luaTimerDelete, "timer", "Remove Timer", "layer,event", 3},
        {"generatorDtmf", luaGeneratorDtmf, "generator", "Play Dtmf", "layer,dtmf,duration", 3},
        {"generatorSingle", luaGeneratorSingle, "generator", "Play Single Frequency Tone", "layer,freq", 3},
        {"generatorDouble", luaGeneratorDouble, "generator", "Play Double Frequency Tone", "layer,freq1,freq2", 3},
        {"detectorClear", luaDetectorClear, "detector", "Clear detection Sequence", "layer", 3},
        {"detectorAddDtmf", luaDetectorAddDtmf, "detector", "Add Dtmf for Detection", "layer,dtmf", 3},
        {"detectorAddSeqDtmf", luaDetectorAddSeqDtmf, "detector", "Add Dtmf Sequence for Detection", "layer,dtmf,event", 3},
        {"detectorAddSingle", luaDetectorAddSingle, "detector", "Add Tone for Detection", "layer,freq", 3},
        {"detectorAddSeqSingle", luaDetectorAddSeqSingle, "detector", "Add Tone Sequence for Detection", "layer,seq,event", 3},
        {"detectorRemoveDtmf", luaDetectorRemoveDtmf, "detector", "Remove Dtmf for Detection", "layer,dtmf", 3},
        {"detectorRemoveSingle", luaDetectorRemoveSingle, "detector", "Remove Tone for Detection", "layer,freq", 3},
    };
    return table;
}

} // namespace vq
