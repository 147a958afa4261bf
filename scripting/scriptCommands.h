#pragma once
// The script functions that command one layer each: the thin command functions of every layer
// type, the timer, tone generator and tone detector functions, the SIP message rewriting rules
// and the functions that build and save configurations and change single layer settings.
#include "scripting/scriptApi.h"

#include <string>
#include <vector>

namespace vq {

// ---- tables of registered functions ---------------------------------------------------------------
const std::vector<scriptFunction>& layerCommandFunctionTable();   // one command word per function
const std::vector<scriptFunction>& toneFunctionTable();           // timer, generator, detector
const std::vector<scriptFunction>& sipRewriteFunctionTable();     // SIP and SDP rewriting rules
const std::vector<scriptFunction>& configFunctionTable();         // newElement, saveCfg, setters

// A further name of a registered function: the same native function, a help record of its own.
struct scriptAlias {
    const char* name;
    const char* original;
    const char* category;
    const char* description;
    const char* arguments;
    int kind;
};
const std::vector<scriptAlias>& scriptAliasTable();

// The seven "|"-separated fields of a rewriting rule after the command word; false when a
// field holds a "|" (it would shift the fields the SIP layer reads).
bool buildRewriteRule(std::string& command, bool install, bool header, bool attribute, int operation,
                      const std::string& name, const std::string& value, const std::string& newValue,
                      const std::string& session);

} // namespace vq
