#pragma once
// What an element needs of the agent link it belongs to. The link itself (controller/client.h)
// implements it; elements reach their agent only through this interface, so the element model
// does not depend on the controller library.
#include "core/localLock.h"
#include "core/loggingIf.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vq {

class networkElement;
class clientIf;
struct runtimeParameter;

// Outcome of one request: status 0 negative reply, not connected, not queued or aborted;
// 1 positive reply; 2 queued without waiting (a reply callback takes the reply); 3 time-out.
struct requestResult {
    int32_t status = 0;
    std::string text;
    int32_t sequence = 0;
};

// Called on the link's connection thread with the reply to a request that carried it. It must
// not wait on the same link.
using replyCallback = void (*)(clientIf* link, requestResult result, void* context);

class clientIf : public loggingIf {
public:
    using elementMap = std::map<std::string, networkElement*>;

    ~clientIf() override = default;

    // ---- requests ---------------------------------------------------------------------------
    // The time (whole seconds) that the following requests wait for their reply.
    virtual void setRequestTimeout(int64_t seconds) = 0;
    virtual int64_t getRequestTimeout() = 0;
    // Sends one command line and waits for its reply (or hands it to the callback); true only
    // for a positive reply.
    virtual bool sendRequest(std::string& reply, const std::string& command, bool abortable,
                             replyCallback callback, void* context) = 0;
    virtual bool sendCommand(const std::string& command, bool abortable, replyCallback callback,
                             void* context) = 0;

    // ---- commands on one layer (element: instance name, optionally "/" and a session) ----------
    virtual std::string get(const std::string& element, const std::string& parameter, replyCallback callback,
                            void* context) = 0;
    virtual bool set(const std::string& element, const std::string& parameter, const std::string& value,
                     replyCallback callback, void* context) = 0;
    // "query" with the words as separately quoted arguments; the reply text when positive.
    virtual std::string query(const std::string& element, const std::vector<std::string>& words, bool abortable,
                              replyCallback callback, void* context) = 0;
    virtual std::string getStatistic(const std::string& element, const std::string& statistic,
                                     replyCallback callback, void* context) = 0;
    // One statistic, told apart from a refusal: false when the agent refused the query or did
    // not answer it (the value then holds the agent's reply, if any).
    virtual bool readStatistic(const std::string& element, const std::string& statistic, std::string& value) {
        value = getStatistic(element, statistic, nullptr, nullptr);
        return true;
    }
    virtual bool getRuntimeParameters(const std::string& element, std::vector<runtimeParameter>& list,
                                      replyCallback callback, void* context) = 0;
    virtual bool getStatisticsNames(const std::string& element, std::vector<runtimeParameter>& list,
                                    replyCallback callback, void* context) = 0;
    // Whether the agent holds a layer of that tag; a link that cannot tell says true.
    virtual bool hasLayer(const std::string& tag) {
        (void)tag;
        return true;
    }
    // Uploads a file to the agent; true when the agent has it.
    virtual bool xfer(const std::string& path, bool deploy) = 0;
    // Has the editor analyse the capture file of a "pcap" element (filling its streams) and
    // returns when the analysis ended; a link without an editor does nothing.
    virtual void analyzeCapture(networkElement* element) { (void)element; }
    // Fetches an agent file into the local target (empty: the agent file's name in the project
    // folder); without overwrite ".dat" is appended until the name is free. The target is
    // replaced only once the whole file arrived; it then holds the name written.
    virtual bool download(const std::string& agentFile, std::string& target, bool ignoreAbort, bool overwrite) = 0;

    // ---- elements -----------------------------------------------------------------------------
    virtual bool addElement(networkElement* element) = 0;
    virtual bool removeElement(networkElement* element) = 0;
    virtual bool addAlias(networkElement* element) = 0;
    virtual bool removeAlias(networkElement* element) = 0;
    // The element registered under that instance name or alias; null when none.
    virtual networkElement* findElement(const std::string& name) = 0;
    // The registered elements by instance name and alias; read and change it under the lock.
    virtual elementMap& getElementMap() = 0;
    virtual localLock& getElementLock() = 0;
    // The element factory: a new element of that type key and name, or null.
    virtual networkElement* createElement(const std::string& typeKey, const std::string& name) = 0;
    // The root of the link's element tree (the interface elements are its children).
    virtual networkElement* getRootElement() = 0;
    // Hook: an element that was registered already was read again (from a configuration file).
    virtual void onElementAdded(networkElement* element) = 0;
    // The link keeps a registered element that hangs in no tree, so that it lives as long as
    // the link; once the element is attached to a tree, the tree owns it again.
    virtual void keepDetached(networkElement* element) = 0;
    // Gives a kept element back to the tree it was attached to (nothing when it is not kept).
    virtual void releaseDetached(networkElement* element) = 0;

    // ---- the user -----------------------------------------------------------------------------
    // Hands a command text of an element to whoever drives the link (the configuration editor
    // opens its ping dialog for "Ping <address>"); a link without such a driver does nothing.
    virtual void showCommand(const std::string& command) { (void)command; }
    // Asks the user for a text; false when there is nobody to ask or the user cancelled.
    virtual bool askText(const std::string& prompt, std::string& answer) = 0;
    // The coordinator's run-state word: 2 when the user cancelled; abortable waits then end.
    virtual int32_t getRunState() = 0;
    // How many times a connection to the agent that was up went down: the agent's layers are
    // gone with each, so waits on them end. With it, the agent's name and address for messages.
    virtual uint64_t getConnectionLosses() { return 0; }
    virtual std::string describeAgent() { return std::string(); }
};

} // namespace vq
