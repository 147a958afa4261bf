#pragma once
// The driver object of a radio dongle or modem, as its interface hands it to the layers above
// (`lowLevelIf::getDevice`). The layers find out which driver it is from the interface's phy name
// and reach it through dynamic_pointer_cast.

namespace vq {

class radioDevice {
public:
    virtual ~radioDevice() = default;
};

} // namespace vq
