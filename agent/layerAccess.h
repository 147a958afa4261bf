#pragma once
// The commands with which a controller works on a built layer graph: "query", "querynb",
// "get", "set", "reset", "list", "activate if" and the codec forms of media layers.
#include <functional>
#include <string>
#include <vector>

namespace vq {

class protocol;
class server;

// What the access commands need of subsystems that add them later (speech voices, audio
// devices, the codecs of an rtp layer). A service that is not installed makes its command
// form a bad request, except the voice and device lists, which are then empty.
struct layerAccessServices {
    // The installed speech voices as one text.
    std::function<std::string()> listVoices;
    std::function<std::vector<std::string>()> playbackDevices;
    std::function<std::vector<std::string>()> captureDevices;
    // The parameter listing of the named codec of an rtp layer; empty when it has none.
    std::function<std::string(protocol* rtp, const std::string& codec)> getCodec;
    // Sets the key on the named codec and on every codec after it in its chain, trying each
    // even after a refusal; false when any refused (true also when there is no such codec).
    std::function<bool(protocol* rtp, const std::string& codec, const std::string& key,
                       const std::string& value)>
        setCodec;
    // Removes the named codec; false when the layer has none of that name.
    std::function<bool(protocol* rtp, const std::string& codec)> removeCodec;
};

void setLayerAccessServices(layerAccessServices services);

// Joins the access command families to the agent's dispatch at their places.
void addLayerAccessCommands(server& agent);

} // namespace vq
