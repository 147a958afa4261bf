// The further names of registered script functions: each shares the native function of the
// name it stands for and has a help record of its own.
#include "scripting/scriptCommands.h"

namespace vq {

const std::vector<scriptAlias>& scriptAliasTable() {
    // name, name it stands for, category, description, arguments, kind
    static const std::vector<scriptAlias> table = {
        {"call", "sipInvite", "sip", "Place Call", "layer,url,proxy,realm", 3},
        {"iotActuatorAddUri", "iotSensorAddUri", "iotActuator", "Add URI", "layer,uri,delta", 3},
        {"iotActuatorClear", "iotSensorClear", "iotActuator", "Clear", "layer", 3},
        {"iotActuatorRemoveUri", "iotSensorRemoveUri", "iotActuator", "Remove URI", "layer,uri", 3},
        {"iotActuatorUpdate", "iotSensorUpdate", "iotActuator", "Update", "layer", 3},
        {"qosStart", "recorderStartPESQ", "qos", "Start PESQ Computation", "layer", 3},
        {"qosStartPESQ", "recorderStartPESQ", "qos", "Start PESQ Computation", "layer", 3},
        {"qosStop", "recorderStopPESQ", "qos", "Stop PESQ Computation", "layer", 3},
        {"qosStopPESQ", "recorderStopPESQ", "qos", "Stop PESQ Computation", "layer", 3},
        {"setQoSPlayer", "setQoSPESQPlayer", "qos", "Assigns player/tts reference", "layer,reference", 3},
        {"tearDown", "sipBye", "sip", "Terminate Call", "layer,session", 3},
        {"ttsBlockOnStop", "playerBlockOnStop", "player", "Player Blocks on Stop", "layer", 3},
        {"ttsMute", "playerMute", "tts", "Mute", "layer", 3},
        {"ttsPause", "playerPause", "tts", "Pause Playing", "layer", 3},
        {"ttsResume", "playerResume", "tts", "Resume Playing", "layer", 3},
        {"ttsStart", "playerStart", "tts", "Start Playing", "layer", 3},
        {"ttsStop", "playerStop", "tts", "Stop Playing", "layer", 3},
        {"ttsUnmute", "playerUnmute", "tts", "Unmute", "layer", 3},
    };
    return table;
}

} // namespace vq
