// The accessors generated from the layer types: one global per run-time parameter (a getter,
// and a setter unless the parameter is read-only) and one per statistic of every layer type.
// The layer types are listed once per process; later states register the cached list.
#include "agent/protocolCatalogue.h"
#include "core/localLock.h"
#include "core/protocol.h"
#include "elements/runtimeParameter.h"
#include "scripting/scriptApi.h"

#include <cctype>
#include <mutex>

namespace vq {

namespace {

enum accessorKind { getterKind = 0, setterKind = 1, statsGetterKind = 2 };

struct accessorEntry {
    std::string listedName;   // the parameter or statistic as the layer lists it
    std::string globalName;
    int kind;
};

struct accessorCache {
    std::mutex lock;
    std::vector<accessorEntry> entries;
    std::map<std::string, scriptFunctionHelp> help;
};

accessorCache& cache() {
    static accessorCache c;
    return c;
}

void upperFirst(std::string& text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
}

void removeAll(std::string& text, char c) {
    std::erase(text, c);
}

// The listed name with every "_" turned into a blank.
std::string spaced(std::string text) {
    for (char& c : text)
        if (c == '_') c = ' ';
    return text;
}

} // namespace

std::string generatedAccessorName(const std::string& typeKey, const std::string& listedName) {
    std::string typeWord = typeKey;
    for (size_t i = 1; i < typeWord.size(); ++i) typeWord[i] = char(tolower(static_cast<unsigned char>(typeWord[i])));
    const size_t open = listedName.find(" [");
    if (open != std::string::npos) {
        const size_t close = listedName.find(']', open + 2);
        std::string codec = listedName.substr(open + 2, close == std::string::npos ? std::string::npos : close - open - 2);
        upperFirst(codec);
        const size_t slash = codec.find('/');
        if (slash != std::string::npos) {
            codec.erase(slash, 1);
            if (slash < codec.size() && codec[slash] >= 'a' && codec[slash] <= 'z')
                codec[slash] = char(codec[slash] - 'a' + 'A');
        }
        typeWord += codec;
    }
    std::string name = listedName;
    removeAll(name, '_');
    name = typeWord + name;
    removeAll(name, '-');
    removeAll(name, '.');
    const size_t cut = name.find(" [");
    if (cut != std::string::npos) name.resize(cut);
    upperFirst(name);
    return name;
}

namespace {

// "Get" or "Set", a blank, the name in double quotes with blanks for "_", and "Parameter".
std::string describe(const char* verb, const std::string& listedName) {
    return std::string(verb) + " \"" + spaced(listedName) + "\" Parameter";
}

// The error of a call with the wrong arguments names the function that was called:
// "setPhyQueueInSize: incorrect number of arguments".
[[noreturn]] void wrongArguments(lua_State* state) {
    raiseScriptError(state, std::string(lua_tostring(state, lua_upvalueindex(2))) + ": incorrect number of arguments");
}

std::string listedNameOf(lua_State* state) {
    size_t length = 0;
    const char* text = lua_tolstring(state, lua_upvalueindex(1), &length);
    return std::string(text ? text : "", length);
}

int generatedSetter(lua_State* state) {
    std::string layer;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, layer)) wrongArguments(state);
    return setParameterValue(state, valueText(state, 2), listedNameOf(state), layer);
}

int generatedGetter(lua_State* state) {
    std::string layer;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, layer)) wrongArguments(state);
    pushParameterValue(state, listedNameOf(state), layer);
    return 1;
}

int generatedStatsGetter(lua_State* state) {
    const int count = lua_gettop(state);
    std::string target;
    if (count < 1 || !argumentText(state, count, target)) wrongArguments(state);
    // (layer, session): the statistic of the layer's instance that serves the session, which the
    // agent finds by the access id of "layer/session".
    if (count == 2) {
        std::string first;
        if (!argumentText(state, 1, first) || first.find('/') != std::string::npos) wrongArguments(state);
        target = first + "/" + target;
    }
    getStatisticValueText(state, listedNameOf(state), target);
    return 1;
}

void registerEntry(lua_State* state, const accessorEntry& entry) {
    static const lua_CFunction functions[] = {generatedGetter, generatedSetter, generatedStatsGetter};
    lua_pushlstring(state, entry.listedName.data(), entry.listedName.size());
    lua_pushlstring(state, entry.globalName.data(), entry.globalName.size());
    lua_pushcclosure(state, functions[entry.kind], 2);
    lua_setglobal(state, entry.globalName.c_str());
}

} // namespace

bool lua::generateParameterAccessors(lua_State* state) {
    accessorCache& c = cache();
    std::lock_guard hold(c.lock);
    if (!c.help.empty())
        withHelpRecords([&](std::map<std::string, scriptFunctionHelp>& records) {
            for (const auto& [name, record] : c.help) records.try_emplace(name, record);
        });
    if (!c.entries.empty()) {
        for (const accessorEntry& entry : c.entries) registerEntry(state, entry);
        return true;
    }

    // The first build. The codec prototypes of the rtp layers join once the codecs exist.
    std::vector<std::shared_ptr<protocol>> prototypes;
    buildProtocolCatalogue(prototypes, true);
    localLock listLock;
    auto add = [&](accessorEntry entry) {
        registerEntry(state, entry);
        c.entries.push_back(std::move(entry));
    };
    for (const std::shared_ptr<protocol>& layer : prototypes) {
        const std::string typeKey = layer->baseObject::getName();
        std::vector<runtimeParameter> parameters;
        parseRuntimeParameters(layer->get(), parameters, listLock);
        for (const runtimeParameter& parameter : parameters) {
            if (parameter.hidden || parameter.name.empty()) continue;
            const std::string name = generatedAccessorName(typeKey, parameter.name);
            if (!parameter.readOnly) add({parameter.name, "set" + name, setterKind});
            if (!parameter.otherAccess) add({parameter.name, "get" + name, getterKind});
            scriptFunctionHelp getter{"get" + name, typeKey, describe("Get", parameter.name), "layer", 0, parameter.name};
            scriptFunctionHelp setter{"set" + name, typeKey, describe("Set", parameter.name), "layer,value", 1,
                                      parameter.name};
            addHelpRecord(getter);
            addHelpRecord(setter);
        }

        std::string listing;
        if (!layer->getStats(listing, std::string())) continue;
        std::vector<runtimeParameter> statistics;
        parseNameList(listing, statistics, listLock);
        std::string typeWord = typeKey;
        for (char& ch : typeWord) ch = char(tolower(static_cast<unsigned char>(ch)));
        upperFirst(typeWord);
        for (const runtimeParameter& statistic : statistics) {
            if (statistic.name.empty()) continue;
            std::string name = statistic.name;
            removeAll(name, '_');
            name = typeWord + name;
            add({statistic.name, "getStats" + name, statsGetterKind});
            addHelpRecord({"getStats" + name, typeKey, describe("Get", statistic.name), "layer,session", 0,
                           statistic.name});
        }
    }
    if (c.help.empty()) c.help = getHelpRecords();
    return true;
}

} // namespace vq
