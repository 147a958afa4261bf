#include "net/quic.h"

#include "core/util/textConversion.h"

namespace vq {

std::string quic::get()
{
    std::string out = protocol::get();
    if (!out.empty()) out += "\n";
    return out + "set " + getId() + " GQUIC " + (gquic ? "1" : "0") + "\n";
}

bool quic::set(const std::string& key, const std::string& value)
{
    if (key == "GQUIC") {
        gquic = toInt(value.c_str()) != 0;
        return true;
    }
    return protocol::set(key, value);
}

int quic::getIndex(std::string& key, msg&)
{
    key = "quic";
    return 1;
}

int quic::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet) return 0;
    packet->setProtocol("quic");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

} // namespace vq
