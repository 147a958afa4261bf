#pragma once
// The readout of an emulated bus layer (i2c, spi): a text that the layer shows as a CoAP
// resource named after its topic on the coap layer below it. The sensor chips above write the
// readout on their timer thread while the command thread sets the parameters, so the texts and
// the resource handle are guarded; the resource is made once, and the coap layer is called
// without the texts' lock held.
#include <mutex>
#include <string>

namespace vq {

class coap;

class busReadout {
public:
    explicit busReadout(std::string initial) : readout(std::move(initial)) {}

    std::string getTopic() {
        std::lock_guard g(lock);
        return topic;
    }
    void setTopic(std::string text) {
        std::lock_guard g(lock);
        topic = std::move(text);
    }
    std::string getReadout() {
        std::lock_guard g(lock);
        return readout;
    }
    void setReadout(std::string text) {
        std::lock_guard g(lock);
        readout = std::move(text);
    }
    // Creates the resource (named after the topic, read-only) or updates it with a notification.
    // Without a coap layer nothing happens; a coap layer without a context gives no handle, so
    // the next publication tries again.
    void publish(coap* c);

private:
    std::mutex publishLock;   // makes the resource once; taken before lock
    std::mutex lock;          // leaf
    void* resource = nullptr;
    std::string topic;
    std::string readout;
};

} // namespace vq
