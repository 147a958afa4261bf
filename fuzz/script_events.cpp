// Feeds arbitrary event texts to the scripts' event predicates and field accessors, and
// arbitrary replies and data events to the decoders of query, recv and httpGetBody.
#include "scripting/scriptQueries.h"

#include <lauxlib.h>
#include <lualib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool takesEventText(const std::string& name) {
    return name.rfind("isEvent", 0) == 0 || name.rfind("getEvent", 0) == 0 || name.rfind("httpGet", 0) == 0 ||
           name.rfind("isIpv", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static lua_State* state = luaL_newstate();
    for (const auto* table : {&vq::eventFunctionTable(), &vq::accessorFunctionTable()})
        for (const vq::scriptFunction& f : *table) {
            if (!takesEventText(f.name)) continue;
            lua_settop(state, 0);
            lua_pushcfunction(state, f.function);
            lua_pushlstring(state, text.data(), text.size());
            lua_pcall(state, 1, LUA_MULTRET, 0);
        }
    lua_settop(state, 0);
    std::string first, bytes;
    vq::splitQueryReply(text, first, bytes);
    (void)vq::dataEventBytes(text);
    (void)vq::hexTextToByteString(text);
    return 0;
}
