/*
 * Writes and parses the picture size settings shared by the video codecs built on the template.
 */
#include "media/codec/videoCodec.h"

namespace vq {

std::string videoSizeLines(protocol& layer, const std::string& codecName, int32_t width, int32_t height)
{
    const std::string prefix = "set " + std::to_string(layer.getInstanceId()) + " codec " + codecName + " ";
    return prefix + "Width " + std::to_string(width) + "\n" + prefix + "Height " + std::to_string(height);
}

bool setVideoSize(const std::string& name, const std::string& value, int32_t& width, int32_t& height)
{
    if (name != "Width" && name != "Height")
        return false;
    // No picture is empty or wider or higher than 4096.
    const int64_t size = codecNumber(value);
    // Checked before the write, so a refused size such as 0 or 4097 leaves both fields as they
    // were.
    if (size <= 0 || size > 4096)
        return false;
    (name == "Width" ? width : height) = int32_t(size);
    return true;
}

} // namespace vq
