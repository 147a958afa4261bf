#include "media/fax/faxPageServices.h"

#include <mutex>

namespace vq {

namespace {
std::mutex servicesLock;
faxPageServices registered;
} // namespace

void setFaxPageServices(const faxPageServices& services)
{
    std::lock_guard<std::mutex> hold(servicesLock);
    registered = services;
}

faxPageServices getFaxPageServices()
{
    std::lock_guard<std::mutex> hold(servicesLock);
    return registered;
}

} // namespace vq
