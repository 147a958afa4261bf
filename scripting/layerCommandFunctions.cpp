// The thin command functions: each sends one command word of a layer's vocabulary, with the
// script's arguments, along the query path, and hands the reply back in one of a few shapes.
// The blocking forms wait for the event that carries their word.
#include "elements/layerRequests.h"
#include "elements/networkElement.h"
#include "scripting/scriptCommands.h"
#include "scripting/scriptQueries.h"

#include <algorithm>
#include <cstdio>

namespace vq {

namespace {

// The command word behind the script's argument, then the finishing query.
int directCommand(lua_State* state, const char* word, lua_CFunction finish) {
    lua_pushstring(state, word);
    return finish(state);
}

// Runs the plain form with the block-on word set, so that the query waits for the layer's
// event holding the word. The word is cleared on every way out, an error before the query
// included, so that it never reaches a later command.
int blockingCommand(lua_State* state, const char* blockWord, lua_CFunction plain) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info) raiseScriptError(state, "script state without its record");
    struct clearWord {
        scriptStateInfo& info;
        ~clearWord() { info.blockOnWord.clear(); }
    } cleared{*info};
    info->blockOnWord = blockWord;
    return plain(state);
}

// Direct: the word behind the layer.
int luaRtpSavePayloadStop(lua_State* s) { return directCommand(s, "savepayloadstop", luaQuery); }
int luaRtpLoadPayloadStop(lua_State* s) { return directCommand(s, "loadpayloadstop", luaQuery); }
int luaGeneratorStop(lua_State* s) { return directCommand(s, "Stop_Playing", luaQuery); }
int luaGeneratorPause(lua_State* s) { return directCommand(s, "Pause", luaQuery); }
int luaGeneratorResume(lua_State* s) { return directCommand(s, "Resume", luaQuery); }
int luaTcpListen(lua_State* s) { return directCommand(s, "Listen", luaQuery); }
int luaTcpClose(lua_State* s) { return directCommand(s, "Disconnect", luaQuery); }
int luaEtherPcapStart(lua_State* s) { return directCommand(s, "Start_PCAP", luaQuery); }
int luaEtherPcapStop(lua_State* s) { return directCommand(s, "Stop_PCAP", luaQuery); }
int luaWiresharkPcapStart(lua_State* s) { return directCommand(s, "Start_PCAP", luaQuery); }
int luaMqttDisconnect(lua_State* s) { return directCommand(s, "Disconnect", luaQuery); }
int luaAsrRecognize(lua_State* s) { return directCommand(s, "Recognize", luaQuery); }
int luaReset(lua_State* s) { return directCommand(s, "reset", luaQuery); }
int luaUnblock(lua_State* s) { return directCommand(s, "Unblock", luaQuery); }
int luaPcapPlayerStart(lua_State* s) { return directCommand(s, "Start_Playing", luaQuery); }
int luaPcapPlayerStop(lua_State* s) { return directCommand(s, "Stop_Playing", luaQuery); }
int luaPlayerStart(lua_State* s) { return directCommand(s, "Play", luaQuery); }
int luaPlayerStop(lua_State* s) { return directCommand(s, "Stop_Playing", luaQuery); }
int luaPlayerPause(lua_State* s) { return directCommand(s, "Pause", luaQuery); }
int luaPlayerResume(lua_State* s) { return directCommand(s, "Resume", luaQuery); }
int luaPlayerMute(lua_State* s) { return directCommand(s, "Mute", luaQuery); }
int luaPlayerUnmute(lua_State* s) { return directCommand(s, "Unmute", luaQuery); }
int luaHttpRespond(lua_State* s) { return directCommand(s, "Respond", luaQuery); }
int luaIpGet(lua_State* s) { return directCommand(s, "Get_IP", luaQuery); }
int luaIpRelease(lua_State* s) { return directCommand(s, "Release_IP", luaQuery); }
int luaRtpGetFileList(lua_State* s) { return directCommand(s, "filelist", luaQuery); }
int luaRecorderStart(lua_State* s) { return directCommand(s, "Start_Recording", luaQuery); }
int luaRecorderStop(lua_State* s) { return directCommand(s, "Stop_Recording", luaQuery); }
int luaRecorderStartPESQ(lua_State* s) { return directCommand(s, "Start_QoS", luaQuery); }
int luaFileTransferStartTx(lua_State* s) { return directCommand(s, "Start_TX", luaQuery); }
int luaFileTransferStopTx(lua_State* s) { return directCommand(s, "Stop_TX", luaQuery); }
int luaFileTransferStartRx(lua_State* s) { return directCommand(s, "Start_RX", luaQuery); }
int luaFileTransferStopRx(lua_State* s) { return directCommand(s, "Stop_RX", luaQuery); }
int luaSipUpdateSdp(lua_State* s) { return directCommand(s, "UpdateSdp", luaQuery); }
int luaIotSensorClear(lua_State* s) { return directCommand(s, "Clear", luaQuery); }
int luaIotSensorUpdate(lua_State* s) { return directCommand(s, "Update", luaQuery); }
int luaRecorderStopPESQ(lua_State* s) { return directCommand(s, "Stop_QoS", luaQueryPushNumber); }

// The word, a blank and the argument or the session.
int luaRtpLoadPayloadStart(lua_State* s) { return layerCommand(s, "loadpayloadstart", luaQuery); }
int luaRtpSavePayloadStart(lua_State* s) { return layerCommand(s, "savepayloadstart", luaQuery); }
int luaGetSipMessageRequestMethod(lua_State* s) { return layerCommand(s, "Msg_Request_Method", luaQuery); }
int luaGetSipMessageProtocol(lua_State* s) { return layerCommand(s, "Msg_Protocol", luaQuery); }
int luaGetSipMessageUrl(lua_State* s) { return layerCommand(s, "Msg_Url", luaQuery); }
int luaGetSipMessageResponse(lua_State* s) { return layerCommand(s, "Msg_Response_Info", luaQuery); }
int luaBleDisconnect(lua_State* s) { return layerCommand(s, "Disconnect", luaQuery); }
int luaTtsSay(lua_State* s) { return layerCommand(s, "Say", luaQuery); }
int luaPlayerPlay(lua_State* s) { return layerCommand(s, "Play", luaQuery); }
int luaPlayerRemove(lua_State* s) { return layerCommand(s, "Remove", luaQuery); }
int luaSipBye(lua_State* s) { return layerCommand(s, "Bye", luaQuery); }
int luaSipHold(lua_State* s) { return layerCommand(s, "OnHold", luaQuery); }
int luaSipRestoreMedia(lua_State* s) { return layerCommand(s, "Restore_Media", luaQuery); }
int luaSipAnswer(lua_State* s) { return layerCommand(s, "Answer_Call", luaQuery); }
int luaSipTerminate(lua_State* s) { return layerCommand(s, "Terminate", luaQuery); }
int luaSipOptions(lua_State* s) { return layerCommand(s, "Options", luaQuery); }
int luaSipInfo(lua_State* s) { return layerCommand(s, "Info", luaQuery); }
int luaSipMessage(lua_State* s) { return layerCommand(s, "Message", luaQuery); }
int luaSnmpSendGenericTrap(lua_State* s) { return layerCommand(s, "SendGenericTrap", luaQuery); }
int luaIpPing(lua_State* s) { return layerCommand(s, "Ping", luaQuery); }
int luaRecorderRecord(lua_State* s) { return layerCommand(s, "Start_Recording", luaQuery); }
int luaIotSensorRemoveUri(lua_State* s) { return layerCommand(s, "Remove", luaQuery); }

// The CoAP requests reach the coap layer as the words it reads: the command word, then the url
// (or, alone, the session) and for posts and cancels the first text and the value, each a word
// of its own. With two arguments a post's or cancel's first text is "none".
int coapRequest(lua_State* s, const char* word, bool withValue) {
    const int top = lua_gettop(s);
    const int texts = withValue ? 3 : 2;
    std::vector<std::string> words{word};
    std::string layer, text;
    if (top < 1 || (withValue && top < 2)) raiseScriptError(s, std::string(word) + ": null params!");
    if (top == 1) {
        const scriptStateInfo* info = scriptStateOf(s);
        if (!argumentText(s, 1, layer)) raiseScriptError(s, std::string(word) + ": null params!");
        words.push_back(info ? info->sessionId : std::string());
        return luaQueryWords(s, layer, words);
    }
    const int first = top >= texts ? top - texts + 1 : 1;
    if (!argumentText(s, first, layer)) raiseScriptError(s, std::string(word) + ": null params!");
    if (withValue && top == 2) words.push_back("none");
    for (int i = first + 1; i <= top; ++i) {
        if (!argumentText(s, i, text)) raiseScriptError(s, std::string(word) + ": null params!");
        words.push_back(text);
    }
    return luaQueryWords(s, layer, words);
}

int luaCoapGetConfirmable(lua_State* s) { return coapRequest(s, "GetConfirmable", false); }
int luaCoapGetNonConfirmable(lua_State* s) { return coapRequest(s, "GetNonConfirmable", false); }
int luaCoapGetConfirmableObserve(lua_State* s) { return coapRequest(s, "GetConfirmableObserve", false); }
int luaCoapGetNonConfirmableObserve(lua_State* s) { return coapRequest(s, "GetNonConfirmableObserve", false); }
int luaCoapPostConfirmable(lua_State* s) { return coapRequest(s, "PostConfirmable", true); }
int luaCoapPostNonConfirmable(lua_State* s) { return coapRequest(s, "PostNonConfirmable", true); }
int luaCoapGetConfirmableCancel(lua_State* s) { return coapRequest(s, "GetConfirmableCancel", true); }
int luaCoapGetNonConfirmableCancel(lua_State* s) { return coapRequest(s, "GetNonConfirmableCancel", true); }

// "Play" and the items of the list (the generator element's own "Playing_Sequence" when the
// script gives none), each item a word of its own as the generator reads them.
int luaGeneratorPlay(lua_State* s) {
    const int top = lua_gettop(s);
    std::string layer, items;
    if (top < 1 || top > 2 || !argumentText(s, 1, layer) || (top == 2 && !argumentText(s, 2, items)))
        raiseScriptError(s, "Play: null params!");
    if (top == 1) {
        if (scriptStateInfo* info = scriptStateOf(s); info && info->owner) {
            const layerArgument argument = splitLayerArgument(*info, layer, std::string());
            if (networkElement* element = findLayerElement(*info, argument.name))
                element->getParameter("Playing_Sequence", items);
        }
    }
    return luaQueryWords(s, layer, playItemsWords(items));
}

// Blocking forms: the plain command, waiting for the event that carries the word.
int luaPlayerStartBlk(lua_State* s) { return blockingCommand(s, "finished", luaPlayerStart); }
int luaGeneratorPlayBlk(lua_State* s) { return blockingCommand(s, "stop", luaGeneratorPlay); }
int luaTtsSayBlk(lua_State* s) { return blockingCommand(s, "finished", luaTtsSay); }
int luaCoapGetConfirmableBlk(lua_State* s) { return blockingCommand(s, "response", luaCoapGetConfirmable); }
int luaCoapGetNonConfirmableBlk(lua_State* s) { return blockingCommand(s, "response", luaCoapGetNonConfirmable); }
int luaPlayerPlayBlk(lua_State* s) { return blockingCommand(s, "finished", luaPlayerPlay); }

// True for the reply "true".
int luaIsSipMessageRequest(lua_State* s) { return layerFlagCommand(s, "Is_Msg_Request", luaQueryPushFlag); }
int luaIsSipMessageResponse(lua_State* s) { return layerFlagCommand(s, "Is_Msg_Response", luaQueryPushFlag); }
int luaPlayerPlayable(lua_State* s) { return layerFlagCommand(s, "Playable", luaQueryPushFlag); }
int luaGpioEnable(lua_State* s) { return layerFlagCommand(s, "Enable", luaQueryPushFlag); }
int luaGpioDisable(lua_State* s) { return layerFlagCommand(s, "Disable", luaQueryPushFlag); }
int luaGpioInputDirection(lua_State* s) { return layerFlagCommand(s, "Direction_In", luaQueryPushFlag); }
int luaGpioOutputDirection(lua_State* s) { return layerFlagCommand(s, "Direction_Out", luaQueryPushFlag); }
int luaGpioWriteHigh(lua_State* s) { return layerFlagCommand(s, "Write_Hi", luaQueryPushFlag); }
int luaGpioWriteLow(lua_State* s) { return layerFlagCommand(s, "Write_Low", luaQueryPushFlag); }
int luaGpioDisableInterrupt(lua_State* s) { return layerFlagCommand(s, "Disable_Interrupt", luaQueryPushFlag); }
int luaGpioPwmStop(lua_State* s) { return layerFlagCommand(s, "PWM_Stop", luaQueryPushFlag); }

// The reply's whole number.
int luaGetSipMessageResponseCode(lua_State* s) { return layerNumberCommand(s, "Msg_Response_Code", luaQueryPushInteger); }
int luaGetSipMessageHeaderCount(lua_State* s) { return layerNumberCommand(s, "Msg_Header_Count", luaQueryPushInteger); }
int luaGetSipMessageBodyCount(lua_State* s) { return layerNumberCommand(s, "Msg_Body_Count", luaQueryPushInteger); }
int luaGpioRead(lua_State* s) { return layerNumberCommand(s, "Read", luaQueryPushInteger); }
int luaGpioEnableInterrupt(lua_State* s) { return layerNumberCommand(s, "Enable_Interrupt", luaQueryPushInteger); }

// Two results from the reply.
int luaSipSendMessage(lua_State* s) { return layerPairCommand(s, "Send_Message", luaQueryPushPair); }
int luaSipPassMessage(lua_State* s) { return layerPairCommand(s, "Pass_Message", luaQueryPushPair); }

// A run-time parameter read with get.
int luaRtpGetCodecList(lua_State* s) { return layerGetCommand(s, "Codecs"); }

// The word, a message id ("none" when left out) and a value.
int luaGetSipMessageHeader(lua_State* s) { return layerCommand2(s, "Get_Header_Info", luaQuery); }
int luaGetSipMessageHeaderValue(lua_State* s) { return layerCommand2(s, "Get_Header_Value", luaQuery); }
int luaRemoveSipMessageHeader(lua_State* s) { return layerCommand2(s, "Remove_Header", luaQuery); }
int luaGetSipMessageBodyType(lua_State* s) { return layerCommand2(s, "Get_Body_Type", luaQuery); }
int luaGetSipMessageBodyValue(lua_State* s) { return layerCommand2(s, "Get_Body_Value", luaQuery); }
int luaTcpConnect(lua_State* s) { return layerCommand2(s, "Connect", luaQuery); }
int luaBleConnect(lua_State* s) { return layerCommand2(s, "Connect", luaQuery); }
int luaGpioPwmStart(lua_State* s) { return layerCommand2(s, "PWM_Start", luaQuery); }
int luaHttpGet(lua_State* s) { return layerCommand2(s, "Get", luaQuery); }
int luaHttpSetContent(lua_State* s) { return layerCommand2(s, "Push_Content", luaQuery); }

// The word, a message id ("none" when left out), a number and a value.
int luaSetSipMessageHeaderValue(lua_State* s) { return layerCommand3(s, "Set_Header_Value", luaQuery); }
int luaInsertSipMessageHeader(lua_State* s) { return layerCommand3(s, "Insert_Header", luaQuery); }
int luaSetSipMessageBodyValue(lua_State* s) { return layerCommand3(s, "Set_Body_Value", luaQuery); }

// The MQTT requests reach the mqtt layer as the words it reads: the command word, then every
// argument after the layer a word of its own, byte for byte (a topic with blanks, a payload with
// quotes or an empty one stay as they are): a text unchanged, a boolean as "1" or "0", a number
// with six decimals. The layer's reply comes back; a request the layer refused answers false.
int mqttRequest(lua_State* s, const char* word) {
    const int top = lua_gettop(s);
    std::string layer;
    if (top < 1 || !argumentText(s, 1, layer)) raiseScriptError(s, std::string(word) + ": null params!");
    std::vector<std::string> words{word};
    for (int i = 2; i <= top && i <= 1023; ++i) {
        std::string text;
        switch (lua_type(s, i)) {
        case LUA_TSTRING:
            argumentText(s, i, text);
            break;
        case LUA_TBOOLEAN:
            text = lua_toboolean(s, i) ? "1" : "0";
            break;
        case LUA_TNUMBER: {
            const double number = lua_tonumber(s, i);
            text.resize(size_t(std::max(0, snprintf(nullptr, 0, "%f", number))));
            snprintf(text.data(), text.size() + 1, "%f", number);
            break;
        }
        default:
            break;
        }
        words.push_back(std::move(text));
    }
    std::string error;
    const std::string reply = queryWordsAux(s, layer, words, error);
    if (!error.empty()) raiseScriptError(s, error);
    if (reply.empty()) {
        lua_pushboolean(s, 0);
        return 1;
    }
    lua_pushlstring(s, reply.data(), reply.size());
    return 1;
}

// "Connect" as the mqtt layer reads it: its keep-alive (the element's KeepAlive_Interval, the
// layer's 20 s without an element) before the url, client id, user name and password.
int luaMqttConnect(lua_State* s) {
    std::string layer, keepAlive;
    if (lua_gettop(s) >= 1 && argumentText(s, 1, layer))
        if (scriptStateInfo* info = scriptStateOf(s); info && info->owner) {
            const layerArgument argument = splitLayerArgument(*info, layer, std::string());
            if (networkElement* element = findLayerElement(*info, argument.name))
                element->getParameter("KeepAlive_Interval", keepAlive);
        }
    if (keepAlive.empty()) keepAlive = "20";
    if (lua_gettop(s) >= 1) {
        lua_pushlstring(s, keepAlive.data(), keepAlive.size());
        lua_insert(s, 2);
    }
    return mqttRequest(s, "Connect");
}
int luaMqttPublish(lua_State* s) { return mqttRequest(s, "Publish"); }
int luaMqttSubscribe(lua_State* s) { return mqttRequest(s, "Subscribe"); }
int luaMqttUnsubscribe(lua_State* s) { return mqttRequest(s, "Unsubscribe"); }

// The word, a comma and the data as hexadecimal text.
int luaSend(lua_State* s) { return layerDataCommand(s, "Send", luaQuery); }
int luaI2cWrite(lua_State* s) { return layerDataCommand(s, "Write", luaQuery); }

// Byte strings from the reply.
int luaGetSipMessage(lua_State* s) { return cmdQueryCodeParRetBin(s, "Get_Msg"); }
int luaI2cRead(lua_State* s) { return cmdQueryCodeParRetBin(s, "Read"); }

// 
int luaSpiWriteRead(lua_State* s) { return cmdQueryCodePar2RetBin(s, "WriteRead"); }

// SIP requests through the layer's SIP element.
int luaSipInvite(lua_State* s) { return sipRequestAux(s, "Invite"); }
int luaSipReconfig(lua_State* s) { return sipRequestAux(s, "Reconfig"); }
int luaSipRegister(lua_State* s) { return sipRequestAux(s, "Register"); }
int luaSipSubscribe(lua_State* s) { return sipRequestAux(s, "Subscribe"); }
int luaSipRefer(lua_State* s) { return sipRequestAux(s, "Refer"); }
int luaSipPublish(lua_State* s) { return sipRequestAux(s, "Publish"); }
// The player's (or the text-to-speech layer's) "finished" event ends every blocking query of
// the layer until the script removes it again.
int luaPlayerBlockOnStop(lua_State* state) {
    std::string layer;
    scriptStateInfo* info = scriptStateOf(state);
    if (lua_gettop(state) != 1 || !info || !argumentText(state, 1, layer)) return 0;
    addBlockingEntry(*info, layer, "finished");
    return 0;
}

} // namespace

const std::vector<scriptFunction>& layerCommandFunctionTable() {
    static const std::vector<scriptFunction> table = {
        {"rtpSavePayloadStop", luaRtpSavePayloadStop, "rtp", "Stop Payload Saving", "layer", 3},
        {"rtpLoadPayloadStop", luaRtpLoadPayloadStop, "rtp", "Stop Payload Loading", "layer", 3},
        {"generatorStop", luaGeneratorStop, "generator", "Stop Tone", "layer", 3},
        {"generatorPause", luaGeneratorPause, "generator", "Pause Tone", "layer", 3},
        {"generatorResume", luaGeneratorResume, "generator", "Resume Tone", "layer", 3},
        {"tcpListen", luaTcpListen, "tcp", "Listen for Connections", "layer", 3},
        {"tcpClose", luaTcpClose, "tcp", "Close Connection", "layer", 3},
        {"etherPcapStart", luaEtherPcapStart, "ethernet", "Start PCAP", "layer", 3},
        {"etherPcapStop", luaEtherPcapStop, "ethernet", "Stop PCAP", "layer", 3},
        {"wiresharkPcapStart", luaWiresharkPcapStart, "wireshark", "Start PCAP", "layer", 3},
        {"mqttDisconnect", luaMqttDisconnect, "mqtt", "MQTT Disconnect", "layer", 3},
        {"asrRecognize", luaAsrRecognize, "asr", "Recognize Speech Sequence", "layer", 3},
        {"reset", luaReset, "util", "Reset Component", "layer", 3},
        {"unblock", luaUnblock, "util", "Unblock Component", "layer", 3},
        {"pcapPlayerStart", luaPcapPlayerStart, "pcap", "Start Playback", "layer", 3},
        {"pcapPlayerStop", luaPcapPlayerStop, "pcap", "Stop Playback", "layer", 3},
        {"playerStart", luaPlayerStart, "player", "Start Playback", "layer", 3},
        {"playerStop", luaPlayerStop, "player", "Stop Playing", "layer", 3},
        {"playerPause", luaPlayerPause, "player", "Pause Playing", "layer", 3},
        {"playerResume", luaPlayerResume, "player", "Resume Playing", "layer", 3},
        {"playerMute", luaPlayerMute, "player", "Mute", "layer", 3},
        {"playerUnmute", luaPlayerUnmute, "player", "Unmute", "layer", 3},
        {"httpRespond", luaHttpRespond, "http", "HTTP Respond", "layer", 3},
        {"ipGet", luaIpGet, "ip", "Get DHCP Address", "layer", 3},
        {"ipRelease", luaIpRelease, "ip", "Release Address", "layer", 3},
        {"rtpGetFileList", luaRtpGetFileList, "rtp", "Get List of Files", "layer", 0},
        {"recorderStart", luaRecorderStart, "recorder", "Start Recording", "layer", 3},
        {"recorderStop", luaRecorderStop, "recorder", "Stop Recording", "layer", 3},
        {"recorderStartPESQ", luaRecorderStartPESQ, "recorder", "Start PESQ Computation", "layer", 3},
        {"fileTransferStartTx", luaFileTransferStartTx, "ft", "Start Transfer", "layer", 3},
        {"fileTransferStopTx", luaFileTransferStopTx, "ft", "Stop Transfer", "layer", 3},
        {"fileTransferStartRx", luaFileTransferStartRx, "ft", "Start Reception", "layer", 3},
        {"fileTransferStopRx", luaFileTransferStopRx, "ft", "Stop Transfer", "layer", 3},
        {"sipUpdateSdp", luaSipUpdateSdp, "sip", "Update SDP of SIP Layer", "layer", 3},
        {"iotSensorClear", luaIotSensorClear, "iotSensor", "Clear", "layer", 3},
        {"iotSensorUpdate", luaIotSensorUpdate, "iotSensor", "Update", "layer", 3},
        {"recorderStopPESQ", luaRecorderStopPESQ, "recorder", "Stop PESQ Computation", "layer", 3},
        {"rtpLoadPayloadStart", luaRtpLoadPayloadStart, "rtp", "Start Payload Loading", "layer,filename", 3},
        {"rtpSavePayloadStart", luaRtpSavePayloadStart, "rtp", "Start Payload Saving", "layer,filename", 3},
        {"getSipMessageRequestMethod", luaGetSipMessageRequestMethod, "sip", "Get Request Method", "layer,message", 0},
        {"getSipMessageProtocol", luaGetSipMessageProtocol, "sip", "Get Message Protocol", "layer,message", 0},
        {"getSipMessageUrl", luaGetSipMessageUrl, "sip", "Get Message Url", "layer,message", 0},
        {"getSipMessageResponse", luaGetSipMessageResponse, "sip", "Get Message Response", "layer,message", 0},
        {"generatorPlay", luaGeneratorPlay, "generator", "Play Tone", "layer", 3},
        {"bleDisconnect", luaBleDisconnect, "ble", "Tear down connection", "layer", 3},
        {"ttsSay", luaTtsSay, "tts", "Say", "layer", 3},
        {"coapGetConfirmable", luaCoapGetConfirmable, "coap", "Perform CoAP GET", "layer,url", 3},
        {"coapGetNonConfirmable", luaCoapGetNonConfirmable, "coap", "Perform CoAP GET (non-confirmable)", "layer,url", 3},
        {"coapGetConfirmableObserve", luaCoapGetConfirmableObserve, "coap", "Perform CoAP GET (observation)", "layer,url", 3},
        {"coapGetNonConfirmableObserve", luaCoapGetNonConfirmableObserve, "coap", "Perform CoAP GET (observation, non-confirmable)", "layer,url", 3},
        {"playerPlay", luaPlayerPlay, "player", "Play", "layer", 3},
        {"playerRemove", luaPlayerRemove, "player", "Remove Playing", "layer", 3},
        {"sipBye", luaSipBye, "sip", "Terminate Call", "layer,session", 3},
        {"sipHold", luaSipHold, "sip", "Hold Call", "layer,session", 3},
        {"sipRestoreMedia", luaSipRestoreMedia, "sip", "Restore Media after Hold", "layer,session", 3},
        {"sipAnswer", luaSipAnswer, "sip", "Answer Call", "layer", 3},
        {"sipTerminate", luaSipTerminate, "sip", "Terminate All Calls", "layer", 3},
        {"sipOptions", luaSipOptions, "sip", "Send SIP Options", "layer,options", 3},
        {"sipInfo", luaSipInfo, "sip", "Send SIP Info", "layer,info", 3},
        {"sipMessage", luaSipMessage, "sip", "Send Message", "layer,msg", 3},
        {"snmpSendGenericTrap", luaSnmpSendGenericTrap, "snmp", "Send Generic Trap", "layer", 3},
        {"ipPing", luaIpPing, "ip", "Ping Address", "layer,address", 3},
        {"recorderRecord", luaRecorderRecord, "recorder", "Force Recording", "layer", 3},
        {"iotSensorRemoveUri", luaIotSensorRemoveUri, "iotSensor", "Remove URI", "layer,uri", 3},
        {"playerStartBlk", luaPlayerStartBlk, "player", "Start Blocking Playback", "layer", 3},
        {"generatorPlayBlk", luaGeneratorPlayBlk, "generator", "Blocking Play Tone", "layer", 3},
        {"ttsSayBlk", luaTtsSayBlk, "tts", "Blocking Say", "layer", 3},
        {"coapGetConfirmableBlk", luaCoapGetConfirmableBlk, "coap", "Perform Blocking CoAP GET", "layer,url", 3},
        {"coapGetNonConfirmableBlk", luaCoapGetNonConfirmableBlk, "coap", "Perform Blocking CoAP GET (non-confirmable)", "layer,url", 3},
        {"playerPlayBlk", luaPlayerPlayBlk, "player", "Blocking Play", "layer", 3},
        {"isSipMessageRequest", luaIsSipMessageRequest, "sip", "Is it a request?", "layer,message", 0},
        {"isSipMessageResponse", luaIsSipMessageResponse, "sip", "Is it a request?", "layer,message", 0},
        {"playerPlayable", luaPlayerPlayable, "player", "Make it playable", "layer", 3},
        {"gpioEnable", luaGpioEnable, "gpio", "Enable I/O Port", "layer,port", 3},
        {"gpioDisable", luaGpioDisable, "gpio", "Disable I/O Port", "layer,port", 3},
        {"gpioInputDirection", luaGpioInputDirection, "gpio", "Configure I/O Port as Input", "layer,port", 3},
        {"gpioOutputDirection", luaGpioOutputDirection, "gpio", "Configure I/O Port as Output", "layer,port", 3},
        {"gpioWriteHigh", luaGpioWriteHigh, "gpio", "Write I/O Port High Level", "layer,port", 3},
        {"gpioWriteLow", luaGpioWriteLow, "gpio", "Write I/O Port Low Level", "layer,port", 3},
        {"gpioDisableInterrupt", luaGpioDisableInterrupt, "gpio", "Disable Interrupt I/O Port", "layer,port", 3},
        {"gpioPwmStop", luaGpioPwmStop, "gpio", "Stop PWM", "layer,port", 3},
        {"getSipMessageResponseCode", luaGetSipMessageResponseCode, "sip", "Get Reponse Code", "layer,message", 0},
        {"getSipMessageHeaderCount", luaGetSipMessageHeaderCount, "sip", "Get Header Count", "layer,message", 0},
        {"getSipMessageBodyCount", luaGetSipMessageBodyCount, "sip", "Get Body Count", "layer,message", 0},
        {"gpioRead", luaGpioRead, "gpio", "Read I/O Port", "layer,port", 3},
        {"gpioEnableInterrupt", luaGpioEnableInterrupt, "gpio", "Enable Interrupt I/O Port", "layer,port", 3},
        {"sipSendMessage", luaSipSendMessage, "sip", "Send Message", "layer,msg", 3},
        {"sipPassMessage", luaSipPassMessage, "sip", "Pass SIP message", "layer,message", 3},
        {"rtpGetCodecList", luaRtpGetCodecList, "rtp", "Get List of Codecs", "layer", 0},
        {"getSipMessageHeader", luaGetSipMessageHeader, "sip", "Get Header", "layer,message,number", 0},
        {"getSipMessageHeaderValue", luaGetSipMessageHeaderValue, "sip", "Get Header Value", "layer,message,number", 0},
        {"removeSipMessageHeader", luaRemoveSipMessageHeader, "sip", "Remove Header", "layer,message,number", 3},
        {"getSipMessageBodyType", luaGetSipMessageBodyType, "sip", "Get Body", "layer,message,number", 0},
        {"getSipMessageBodyValue", luaGetSipMessageBodyValue, "sip", "Get Body Value", "layer,message,number", 0},
        {"tcpConnect", luaTcpConnect, "tcp", "Connect", "layer,address", 3},
        {"bleConnect", luaBleConnect, "ble", "Connect to slave", "layer,address", 3},
        {"coapPostConfirmable", luaCoapPostConfirmable, "coap", "Perform CoAP POST", "layer,url", 3},
        {"coapPostNonConfirmable", luaCoapPostNonConfirmable, "coap", "Perform CoAP POST (non-confirmable)", "layer,url", 3},
        {"coapGetConfirmableCancel", luaCoapGetConfirmableCancel, "coap", "Perform CoAP CANCEL", "layer,url", 3},
        {"coapGetNonConfirmableCancel", luaCoapGetNonConfirmableCancel, "coap", "Perform CoAP CANCEL (non-confirmable)", "layer,url", 3},
        {"gpioPwmStart", luaGpioPwmStart, "gpio", "Start PWM", "layer,port", 3},
        {"httpGet", luaHttpGet, "http", "HTTP Get", "layer,url", 3},
        {"httpSetContent", luaHttpSetContent, "http", "Set HTTP Content", "layer,content", 3},
        {"setSipMessageHeaderValue", luaSetSipMessageHeaderValue, "sip", "Set Header Value", "layer,message,number,value", 0},
        {"insertSipMessageHeader", luaInsertSipMessageHeader, "sip", "Insert Header", "layer,message,number,header", 3},
        {"setSipMessageBodyValue", luaSetSipMessageBodyValue, "sip", "Set Body Value", "layer,message,number,value", 0},
        {"mqttConnect", luaMqttConnect, "mqtt", "MQTT Connection Establishment", "layer,url,client,username,password", 3},
        {"mqttPublish", luaMqttPublish, "mqtt", "MQTT Publish", "layer,topic,value,qos", 3},
        {"mqttSubscribe", luaMqttSubscribe, "mqtt", "MQTT Subscribe", "layer,topic,qos", 3},
        {"mqttUnsubscribe", luaMqttUnsubscribe, "mqtt", "MQTT Unsubscribe", "layer,topic", 3},
        {"send", luaSend, "util", "Inject a Packet", "layer,data", 3},
        {"i2cWrite", luaI2cWrite, "i2c", "Write I2C data", "layer,data", 3},
        {"getSipMessage", luaGetSipMessage, "sip", "Get message", "layer,message", 0},
        {"i2cRead", luaI2cRead, "i2c", "Read I2C data", "layer,length", 3},
        {"spiWriteRead", luaSpiWriteRead, "spi", "Write/Read SPI data", "layer,write_buffer,read_length", 3},
        {"sipInvite", luaSipInvite, "sip", "Place Call", "layer,url,proxy,realm", 3},
        {"sipReconfig", luaSipReconfig, "sip", "Reconfig Session", "layer,session", 3},
        {"sipRegister", luaSipRegister, "sip", "Register", "layer,url,proxy,realm", 3},
        {"sipSubscribe", luaSipSubscribe, "sip", "Subscribe", "layer,url,proxy,realm", 3},
        {"sipRefer", luaSipRefer, "sip", "Refer", "layer,session,url,proxy,realm", 3},
        {"sipPublish", luaSipPublish, "sip", "Publish", "layer,url,proxy,realm", 3},
        {"playerBlockOnStop", luaPlayerBlockOnStop, "player", "Player Blocks on Stop", "layer", 3},
    };
    return table;
}

} // namespace vq
