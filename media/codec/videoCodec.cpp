#include "media/codec/videoCodec.h"

namespace vq {

std::string videoSizeLines(protocol& layer, const std::string& codecName, int32_t width, int32_t height)
{
    const std::string prefix = "set " + std::to_string(layer.getInstanceId()) + " codec " + codecName + " ";
    return prefix + "Width " + std::to_string(width) + "\n" + prefix + "Height " + std::to_string(height);
}

bool setVideoSize(const std::string& name, const std::string& value, int32_t& width, int32_t& height)
{
    if (name == "Width")
        width = int32_t(codecNumber(value));
    else if (name == "Height")
        height = int32_t(codecNumber(value));
    else
        return false;
    return true;
}

} // namespace vq
