#pragma once
// The script functions that wait for layer events, query layers, start forked sessions, fetch
// agent files, take event texts apart, talk to the person at the controller, keep time and
// reach beyond the layer graph (mail, URLs, files). The query path `queryAux` and its result
// converters are shared with the layer command functions.
#include "scripting/scriptApi.h"

#include <string>
#include <vector>

namespace vq {

// ---- tables of registered functions ---------------------------------------------------------------
const std::vector<scriptFunction>& eventFunctionTable();      // waits, blocking lists, predicates
const std::vector<scriptFunction>& queryFunctionTable();      // query, codecs, save, downloads, forks
const std::vector<scriptFunction>& accessorFunctionTable();   // event fields, addresses, output
const std::vector<scriptFunction>& userFunctionTable();       // watch, results, dialogs, time
const std::vector<scriptFunction>& outsideFunctionTable();    // mail, URLs, recv, files

// ---- the query path -------------------------------------------------------------------------------
// Sends the action (second value on the stack) to the layer (first value) and returns the reply,
// or the event text that a blocking list waited for. A failure leaves the reply empty and the
// error filled. Exactly two values must be on the stack.
std::string queryAux(lua_State* state, std::string& error);
// The same path for a request of several words, each sent as an argument of its own.
std::string queryWordsAux(lua_State* state, const std::string& layer, const std::vector<std::string>& words,
                          std::string& error);
// queryWordsAux with its reply handed back as luaQuery hands it.
int luaQueryWords(lua_State* state, const std::string& layer, const std::vector<std::string>& words);
// Result converters over queryAux; each is a finish function of the command builders.
int luaQuery(lua_State* state);             // the text before "+" and the decoded bytes after it
int luaQueryPushNumber(lua_State* state);   // the reply as a number
int luaQueryPushPair(lua_State* state);     // the text after the first blanks, then the first word
int luaQueryPushFlag(lua_State* state);     // true for the reply "true"
int luaQueryPushInteger(lua_State* state);  // the reply's leading whole number
// Query runners that return byte strings; they take (layer, argument) and (layer, data, length).
int cmdQueryCodeParRetBin(lua_State* state, const char* word);
int cmdQueryCodePar2RetBin(lua_State* state, const char* word);
// The SIP request runner: (layer [, first [, second [, third]]]) to the layer's SIP element.
int sipRequestAux(lua_State* state, const char* word);

// ---- helpers shared by these functions ---------------------------------------------------------------
// The bytes of hexadecimal text (two characters a byte, all bytes kept).
std::string hexTextToByteString(const std::string& hex);
// A reply of "query": the text before its first "+" (a run of "+" is skipped) and the bytes of
// the hexadecimal text after it; false when the text part is empty (a failed query).
bool splitQueryReply(const std::string& reply, std::string& text, std::string& bytes);
// The bytes of a data event of "recv": the hexadecimal text after its first blank (the whole
// text when it has none).
std::string dataEventBytes(const std::string& event);
// A time-out argument in whole milliseconds (fraction dropped), clamped to the int range.
int timeoutArgument(lua_State* state, int index);

} // namespace vq
