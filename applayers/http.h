#pragma once
// The http layer: a small HTTP/1.1 server and client over the text-message base, normally on a
// tcp layer that listens on the layer's port (or on a tls layer above one).
//
// Server: GET answers with pushed content (a script's text), with the pages of the IoT layers
// above, or with a file of the base folder; POST answers with a short "Posted" page and hands
// the form to the IoT layers. Every request and answer is an event ("request rx", "response
// tx", "response postBodyRx"); with "Wait_To_Respond" on, requests wait for "Respond" (newest
// first). Client: "Get <file|none> <url>" sends a GET; the response on the same connection is
// reported ("response rx") and its body stored in the file ("stored"), or the fetch times out
// after 30 s ("timeout").
//
// Files: "Base_Path", the files of "Push_Content" and of "Get" resolve inside the home folder or
// the private temporary folder; a GET path with a ".." segment, or one whose file lies outside
// the base folder after following links, gets the 404 page. Files are written atomically.
//
// Threads: requests and responses arrive on the thread that delivers the tcp layer's data (lwIP's
// thread); commands run on the agent's command thread; time-outs on the event thread. `lock`
// guards every field below it and is a leaf: nothing is sent, raised or called while it is held.
// A "Get" holds lwIP's core lock from sending its request until its fetch is recorded, so that
// the response cannot overtake the record.
#include "applayers/header.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class eventTimer;

class http : public header {
public:
    // Seconds a fetch waits for its response.
    static constexpr int64_t fetchTimeout = 30;

    // What the IoT layers above give the server: a page part for a GET path, and whether a
    // posted form was taken. Registered by their subsystem, per layer type word.
    using pageBuilder = std::function<std::string(protocol& layer, const std::string& path)>;
    using formHandler = std::function<bool(protocol& layer, const std::string& path, const std::string& body)>;
    static void setPageBuilder(const std::string& typeWord, pageBuilder builder);
    static void setFormHandler(const std::string& typeWord, formHandler handler);
    // What an rtp layer gives the server for "/sdpOffer" (the answer to a posted WebRTC offer) and
    // "/end"; registered by the media engine. Without them those paths get the "Posted" page.
    using offerBuilder = std::function<std::string(protocol& rtpLayer, const std::string& offer)>;
    using mediaEnder = std::function<void(protocol& rtpLayer)>;
    static void setMediaHooks(offerBuilder offer, mediaEnder end);

    http();
    ~http() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int getIndex(std::string& key, msg& packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool postInit(protocol* self) override;
    bool close() override;
    int onMessage(msg& packet) override;
    // A request too large to take: answered with its status (413, 414 or 400) and closed.
    bool onRefused(msg& packet, int status) override;

    // Content type index of a path (first of ".png", ".gif", ".jpg", ".htm", ".txt", ".xml"
    // found anywhere in it; text/html otherwise) and its text.
    static int contentTypeOf(const std::string& path);
    static const char* contentTypeName(int index);

    // "none" or empty: the text answers every GET from now on. Otherwise the text is written to
    // the file (folders made as needed); false with the reason when it cannot be.
    bool pushContent(const std::string& text, const std::string& fileName, std::string& error);
    // Builds and sends the answer to one request (HEAD as GET without the body); false for
    // methods other than GET, HEAD and POST.
    bool processResponse(const std::string& method, const std::string& path, const std::string& version,
                         msg& request, const std::string& body);
    // Sends a GET for the URL; remembers the fetch unless the file is "none". False (nothing sent)
    // when the file name leads outside the allowed folders.
    bool getHttp(const std::string& url, const std::string& fileName, std::string& error);
    // Reports and forgets the first fetch (in key order) whose time is up.
    void checkTimeouts();

    size_t queuedRequests();
    size_t openFetches();

    // The parts of a URL as the client uses them: scheme and host in lower case, the path with
    // its case and a leading "/", port 80 by default (443 for https when it would be 80).
    struct urlParts {
        std::string scheme, host, path;
        int port = 80;
    };
    static bool splitHttpUrl(const std::string& url, urlParts& out);

private:
    struct pendingRequest {
        std::unique_ptr<msg> packet;
        std::string method, path, version, body;
    };
    struct fetch {
        std::string file;       // as given
        std::string resolved;   // where it is written
        int64_t expiry = 0;   // seconds of the monotonic clock
        std::string path;
        std::string hostPort;
    };

    void handleResponse(msg& packet, const std::vector<std::string>& words);
    std::string buildIotPage(const std::string& path);
    bool postToIot(const std::string& path, const std::string& body);
    // The file a GET path names inside the base folder; false when it names none.
    bool fileForPath(const std::string& path, std::string& file);
    // Sends the answer; without `keep` the connection closes after it.
    void send(msg& request, const std::string& response, int status, const std::string& path,
              const std::string& version, bool keep);
    eventTimer* findTimer();

    std::mutex lock;
    std::string basePath = ".";
    std::string pushedContent;
    bool keepConnection = false;
    bool waitToRespond = false;
    std::vector<pendingRequest> requestQueue;
    std::map<std::string, fetch> fetches;   // by the access id of the request's connection
    eventTimer* timer = nullptr;
    int32_t timerId = 0;
};

} // namespace vq
