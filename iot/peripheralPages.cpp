#include "iot/peripheralPages.h"

#include "applayers/http.h"
#include "iot/io.h"
#include "iot/ioSensor.h"

namespace vq {

void installPeripheralPages() {
    http::setPageBuilder("gpio", [](protocol& layer, const std::string& path) {
        auto* board = dynamic_cast<io*>(&layer);
        return board ? board->buildPage(path) : std::string();
    });
    http::setFormHandler("gpio", [](protocol& layer, const std::string& path, const std::string& body) {
        auto* board = dynamic_cast<io*>(&layer);
        return board && board->handleForm(path, body);
    });
    http::setPageBuilder("bmp280", [](protocol& layer, const std::string& path) {
        auto* chip = dynamic_cast<bmp280*>(&layer);
        return chip ? chip->getReadout(path) : std::string();
    });
}

} // namespace vq
