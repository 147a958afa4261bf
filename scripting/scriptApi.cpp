// The fixed script functions and their help records, as the script editor and the reference
// document show them.
#include "scripting/scriptApi.h"
#include "scripting/scriptCommands.h"
#include "scripting/scriptQueries.h"

#include <cstring>

namespace vq {

static const std::vector<scriptFunction>& coreFunctionTable() {
    // name, function, category, description, arguments, kind (0 getter, 1 setter, 2 event, 3 function)
    static const std::vector<scriptFunction> table = {
        {"set", luaSet, "util", "Set Parameter on Component", "layer,parameter,value", 0},
        {"get", luaGet, "util", "Get Parameter of Component", "layer,parameter", 0},
        {"getStats", luaGetStats, "util", "Get Stats of Component", "layer,parameter", 0},
        {"getSession", luaGetSession, "util", "Get Session of out Event", "event", 0},
        {"getPeerSession", luaGetPeerSession, "util", "Get Peer Session out of Event", "event", 0},
        {"execute", luaExecute, "util", "Execute OS Command", "string", 3},
        {"exit", luaExit, "util", "Exit Script", "stop_config", 3},
        {"exitApp", luaExitApp, "util", "Exit Application", "", 3},
        {"setLogLevel", luaSetLogLevel, "util", "Set Log Level for layer", "layer,level", 3},
        {"setLogLevelAll", luaSetLogLevelAll, "util", "Set Log Level for all layers in the stack", "layer_in_stack,level", 3},
        {"startEvent", luaStartEvent, "util", "Start Event", "layer", 2},
        {"stopEvent", luaStopEvent, "util", "Stop Event", "layer", 2},
        {"addEventAction", luaAddEventAction, "util", "Add Event Action", "layer,event,action", 2},
        {"delEventAction", luaDelEventAction, "util", "Delete Event Action", "layer,event", 2},
        {"recvStringData", luaRecvStringData, "util", "Receive Binary data as String", "layer", 3},
        {"getSizeOfElements", luaGetSizeOfElements, "util", "Get number of Elements", "txt", 0},
        {"getElement", luaGetElement, "util", "Get Element", "pos,txt", 0},
        {"coapGetToken", luaCoapGetToken, "coap", "Get Token out of Event", "event", 0},
        {"coapGetCode", luaCoapGetCode, "coap", "Get Code out of Event", "event", 0},
        {"coapGetData", luaCoapGetData, "coap", "Get Data out of Event", "event", 0},
        {"mqttGetStatus", luaMqttGetStatus, "mqtt", "Get Connection Status", "event", 0},
        {"mqttGetValue", luaMqttGetValue, "mqtt", "Get Published Value", "event", 0},
        {"mqttGetErrorCode", luaMqttGetErrorCode, "mqtt", "Get Request Error Code", "event", 0},
    };
    return table;
}

const std::vector<scriptFunction>& scriptFunctionTable() {
    static const std::vector<scriptFunction> table = [] {
        std::vector<scriptFunction> all = coreFunctionTable();
        for (const auto* part : {&eventFunctionTable(), &queryFunctionTable(), &accessorFunctionTable(),
                                 &userFunctionTable(), &outsideFunctionTable(), &layerCommandFunctionTable(),
                                 &toneFunctionTable(), &sipRewriteFunctionTable(), &configFunctionTable()})
            all.insert(all.end(), part->begin(), part->end());
        // Further names share the native function of the name they stand for.
        for (const scriptAlias& alias : scriptAliasTable()) {
            lua_CFunction shared = nullptr;
            for (const scriptFunction& entry : all)
                if (std::strcmp(entry.name, alias.original) == 0) shared = entry.function;
            if (shared)
                all.push_back({alias.name, shared, alias.category, alias.description, alias.arguments, alias.kind});
        }
        return all;
    }();
    return table;
}

} // namespace vq
