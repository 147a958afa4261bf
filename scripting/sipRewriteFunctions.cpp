// The SIP message rewriting rules: each Set function installs one rule in the SIP layer, the
// Unset function of its pair withdraws an equal rule. The rule travels as seven "|"-separated
// fields behind the command word.
#include "elements/networkElement.h"
#include "scripting/scriptCommands.h"
#include "scripting/scriptQueries.h"

namespace vq {

bool buildRewriteRule(std::string& command, bool install, bool header, bool attribute, int operation,
                      const std::string& name, const std::string& value, const std::string& newValue,
                      const std::string& session) {
    static const char* const operations[] = {"add", "remove", "replace"};
    for (const std::string* field : {&name, &value, &newValue, &session})
        if (field->find('|') != std::string::npos) return false;
    command = install ? "Set_Message_Replacement " : "Unset_Message_Replacement ";
    command += std::string(header ? "1" : "0") + "|" + (attribute ? "1" : "0") + "|" + operations[operation] + "|" +
               name + "|" + value + "|" + newValue + "|" + session;
    return true;
}

namespace {

enum ruleKind { sdpAdd, sdpRemove, sdpReplace, headerAdd, headerRemove, headerReplace, attributeAdd, attributeRemove,
                attributeReplace };

struct ruleRow {
    const char* reader;   // the name in the row's error text
    bool header;
    bool attribute;
    int operation;        // 0 add, 1 remove, 2 replace
    int fewest;           // accepted argument counts: fewest and fewest + 1 (with the session)
    bool newValue;        // field 6 comes from the arguments (replacements of SDP lines and attributes)
    bool value;           // field 5 comes from the arguments (all but the header removal)
};

const ruleRow rows[] = {
    {"sipSetUnsetSDPParameterAdd", false, false, 0, 3, false, true},
    {"sipSetUnsetSDPParameterRemove", false, false, 1, 3, false, true},
    {"sipSetUnsetSDPParameterReplace", false, false, 2, 4, true, true},
    {"sipSetUnsetHeaderAdd", true, false, 0, 3, false, true},
    {"sipSetUnsetHeaderRemove", true, false, 1, 2, false, false},
    {"sipSetUnsetHeaderReplace", true, false, 2, 3, false, true},
    {"sipSetUnsetHeaderAttributeAdd", true, true, 0, 3, false, true},
    {"sipSetUnsetHeaderAttributeRemove", true, true, 1, 3, false, true},
    {"sipSetUnsetHeaderAttributeReplace", true, true, 2, 4, true, true},
};

// Reads the row's arguments, checks the layer is a SIP layer, sends the rule to it and returns
// the command text; the layer's reply is not reported.
int rewriteRule(lua_State* state, ruleKind kind, bool install) {
    const ruleRow& row = rows[kind];
    const int count = lua_gettop(state);
    const std::string incorrect = std::string(row.reader) + ": incorrect argument";
    if (count != row.fewest && count != row.fewest + 1) raiseScriptError(state, incorrect);
    std::vector<std::string> texts(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i)
        if (!argumentText(state, i, texts[size_t(i - 1)])) raiseScriptError(state, incorrect);
    lua_settop(state, 0);
    size_t next = 0;
    const std::string layer = texts[next++];
    const std::string name = texts[next++];
    const std::string value = row.value ? texts[next++] : std::string("n/a");
    const std::string newValue = row.newValue ? texts[next++] : std::string("n/a");
    const std::string session = next < texts.size() ? texts[next] : std::string();

    scriptStateInfo* info = scriptStateOf(state);
    networkElement* element = info ? findLayerElement(*info, layer) : nullptr;
    if (!element || element->getTypeKey() != "sip") raiseScriptError(state, "sipHeader: layer is not SIP");
    std::string command;
    // A "|" inside a field would shift the fields that the SIP layer reads.
    if (!buildRewriteRule(command, install, row.header, row.attribute, row.operation, name, value, newValue, session))
        raiseScriptError(state, incorrect);
    lua_pushlstring(state, layer.data(), layer.size());
    lua_pushlstring(state, command.data(), command.size());
    std::string error;
    queryAux(state, error);
    lua_settop(state, 0);
    lua_pushlstring(state, command.data(), command.size());
    return 1;
}

#define REWRITE_PAIR(setName, unsetName, kind)                                                                         \
    int setName(lua_State* state) { return rewriteRule(state, kind, true); }                                          \
    int unsetName(lua_State* state) { return rewriteRule(state, kind, false); }

REWRITE_PAIR(luaSipSetSDPParameterAdd, luaSipUnsetSDPParameterAdd, sdpAdd)
REWRITE_PAIR(luaSipSetSDPParameterRemove, luaSipUnsetSDPParameterRemove, sdpRemove)
REWRITE_PAIR(luaSipSetSDPParameterReplace, luaSipUnsetSDPParameterReplace, sdpReplace)
REWRITE_PAIR(luaSipSetHeaderAdd, luaSipUnsetHeaderAdd, headerAdd)
REWRITE_PAIR(luaSipSetHeaderRemove, luaSipUnsetHeaderRemove, headerRemove)
REWRITE_PAIR(luaSipSetHeaderReplace, luaSipUnsetHeaderReplace, headerReplace)
REWRITE_PAIR(luaSipSetHeaderAttributeAdd, luaSipUnsetHeaderAttributeAdd, attributeAdd)
REWRITE_PAIR(luaSipSetHeaderAttributeRemove, luaSipUnsetHeaderAttributeRemove, attributeRemove)
REWRITE_PAIR(luaSipSetHeaderAttributeReplace, luaSipUnsetHeaderAttributeReplace, attributeReplace)

#undef REWRITE_PAIR

} // namespace

const std::vector<scriptFunction>& sipRewriteFunctionTable() {
    static const std::vector<scriptFunction> table = {
        {"sipSetHeaderAdd", luaSipSetHeaderAdd, "sip", "Set SIP header addition", "layer,header,value,session", 3},
        {"sipUnsetHeaderAdd", luaSipUnsetHeaderAdd, "sip", "Unset SIP header addition", "layer,header,value,session", 3},
        {"sipSetHeaderRemove", luaSipSetHeaderRemove, "sip", "Set SIP header removal", "layer,header,session", 3},
        {"sipUnsetHeaderRemove", luaSipUnsetHeaderRemove, "sip", "Unset SIP header removal", "layer,header,session", 3},
        {"sipSetHeaderReplace", luaSipSetHeaderReplace, "sip", "Set SIP header replacement", "layer,header,original,replacement,session", 3},
        {"sipUnsetHeaderReplace", luaSipUnsetHeaderReplace, "sip", "Unset SIP header replacement", "layer,header,original,replacement,session", 3},
        {"sipSetHeaderAttributeAdd", luaSipSetHeaderAttributeAdd, "sip", "Set SIP header attribute addition", "layer,header,value,session", 3},
        {"sipUnsetHeaderAttributeAdd", luaSipUnsetHeaderAttributeAdd, "sip", "Unset SIP header attribute addition", "layer,header,value,session", 3},
        {"sipSetHeaderAttributeRemove", luaSipSetHeaderAttributeRemove, "sip", "Set SIP header attribute addition", "layer,header,value,session", 3},
        {"sipUnsetHeaderAttributeRemove", luaSipUnsetHeaderAttributeRemove, "sip", "Unset SIP header attribute addition", "layer,header,value,session", 3},
        {"sipSetHeaderAttributeReplace", luaSipSetHeaderAttributeReplace, "sip", "Set SIP header attribute replacement", "layer,header,old_value,new_value,session", 3},
        {"sipUnsetHeaderAttributeReplace", luaSipUnsetHeaderAttributeReplace, "sip", "Unset SIP header attribute replacement", "layer,header,old_value,new_value,session", 3},
        {"sipSetSDPParameterAdd", luaSipSetSDPParameterAdd, "sip", "Set SDP parameter addition", "layer,parameter,value,session", 3},
        {"sipUnsetSDPParameterAdd", luaSipUnsetSDPParameterAdd, "sip", "Unset SDP parameter addition", "layer,parameter,value,session", 3},
        {"sipSetSDPParameterRemove", luaSipSetSDPParameterRemove, "sip", "Set SDP parameter removal", "layer,parameter,value,session", 3},
        {"sipUnsetSDPParameterRemove", luaSipUnsetSDPParameterRemove, "sip", "Unset SDP parameter removal", "layer,parameter,value,session", 3},
        {"sipSetSDPParameterReplace", luaSipSetSDPParameterReplace, "sip", "Set SDP parameter replace", "layer,parameter,old_value,new_value,session", 3},
        {"sipUnsetSDPParameterReplace", luaSipUnsetSDPParameterReplace, "sip", "Unset SDP parameter replace", "layer,parameter,old_value,new_value,session", 3},
    };
    return table;
}

} // namespace vq
