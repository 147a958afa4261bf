#pragma once
// A stand-in for an element's agent link: it keeps the element map as the link does and records
// every request an element makes, answering from a table of scripted replies.
#include "elements/clientIf.h"
#include "elements/elementFactory.h"
#include "elements/networkElement.h"
#include "elements/rootElement.h"
#include "elements/runtimeParameter.h"

#include <algorithm>
#include <memory>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vq::test {

class fakeLink : public clientIf {
public:
    struct call {
        std::string kind;    // "get", "set", "query", "stats", "listing", "names", "request", "xfer"
        std::string target;  // element (and session)
        std::vector<std::string> words;
        bool operator==(const call&) const = default;
    };

    fakeLink() { elementLock.create(); }
    ~fakeLink() override {
        for (networkElement* e : kept)
            if (!e->getParent()) delete e;
    }

    // Reply texts by request: "get <target> <parameter>", "query <target> <words...>", a raw
    // command line; a missing entry answers with failure.
    std::map<std::string, std::string> replies;
    std::vector<call> calls;
    std::deque<std::string> answers;   // what askText answers, in order; empty: the user cancels
    std::vector<std::string> questions;
    std::vector<std::string> nameEvents;   // "+alias", "-alias"
    int64_t timeout = 5;
    int32_t runState = 0;
    elementMap elements;
    localLock elementLock;

    void setRequestTimeout(int64_t seconds) override { timeout = seconds; }
    int64_t getRequestTimeout() override { return timeout; }

    bool reply(const std::string& key, std::string& text) {
        auto found = replies.find(key);
        if (found == replies.end()) return false;
        text = found->second;
        return true;
    }
    bool sendRequest(std::string& text, const std::string& command, bool, replyCallback, void*) override {
        calls.push_back({"request", command, {}});
        return reply(command, text);
    }
    bool sendCommand(const std::string& command, bool abortable, replyCallback cb, void* ctx) override {
        std::string text;
        return sendRequest(text, command, abortable, cb, ctx);
    }
    std::string get(const std::string& element, const std::string& parameter, replyCallback, void*) override {
        calls.push_back({"get", element, {parameter}});
        std::string text;
        reply("get " + element + " " + parameter, text);
        return text;
    }
    bool set(const std::string& element, const std::string& parameter, const std::string& value, replyCallback,
             void*) override {
        calls.push_back({"set", element, {parameter, value}});
        return true;
    }
    std::string query(const std::string& element, const std::vector<std::string>& words, bool, replyCallback,
                      void*) override {
        calls.push_back({"query", element, words});
        std::string key = "query " + element, text;
        for (const auto& w : words) key += " " + w;
        reply(key, text);
        return text;
    }
    std::string getStatistic(const std::string& element, const std::string& statistic, replyCallback,
                             void*) override {
        calls.push_back({"stats", element, {statistic}});
        std::string text;
        reply("stats " + element + " " + statistic, text);
        return text;
    }
    bool getRuntimeParameters(const std::string& element, std::vector<runtimeParameter>& list, replyCallback,
                              void*) override {
        calls.push_back({"listing", element, {}});
        list.clear();
        std::string text;
        if (!reply("get " + element, text)) return false;
        localLock lock;
        return parseRuntimeParameters(text, list, lock);
    }
    bool getStatisticsNames(const std::string& element, std::vector<runtimeParameter>& list, replyCallback,
                            void*) override {
        calls.push_back({"names", element, {}});
        list.clear();
        std::string text;
        if (!reply("get " + element + " stats", text)) return false;
        localLock lock;
        return parseNameList(text, list, lock);
    }
    bool xfer(const std::string& path, bool) override {
        calls.push_back({"xfer", path, {}});
        return xferOk;
    }
    bool xferOk = true;
    bool download(const std::string& agentFile, std::string& target, bool, bool) override {
        calls.push_back({"download", agentFile, {target}});
        return downloadOk;
    }
    bool downloadOk = true;
    std::vector<std::string> shown;   // what elements handed to showCommand
    void showCommand(const std::string& command) override { shown.push_back(command); }
    bool addElement(networkElement* element) override {
        localLockGuard hold(elementLock);
        elements[element->getRawName()] = element;
        if (!element->getAlias().empty()) elements[element->getAlias()] = element;
        return true;
    }
    bool removeElement(networkElement* element) override {
        localLockGuard hold(elementLock);
        elements.erase(element->getRawName());
        return true;
    }
    bool addAlias(networkElement* element) override {
        localLockGuard hold(elementLock);
        if (!element->getAlias().empty()) {
            nameEvents.push_back("+" + element->getAlias());
            elements[element->getAlias()] = element;
        }
        return true;
    }
    bool removeAlias(networkElement* element) override {
        localLockGuard hold(elementLock);
        if (!element->getAlias().empty()) {
            nameEvents.push_back("-" + element->getAlias());
            elements.erase(element->getAlias());
        }
        return true;
    }
    networkElement* findElement(const std::string& name) override {
        localLockGuard hold(elementLock);
        auto found = elements.find(name);
        return found == elements.end() ? nullptr : found->second;
    }
    elementMap& getElementMap() override { return elements; }
    localLock& getElementLock() override { return elementLock; }
    networkElement* createElement(const std::string& typeKey, const std::string& name) override {
        networkElement* e = constructElement(this, typeKey, name);
        if (e) e->onCreated();
        return e;
    }
    networkElement* getRootElement() override { return &root; }
    void onElementAdded(networkElement* element) override { added.push_back(element->getRawName()); }
    void keepDetached(networkElement* element) override {
        if (std::find(kept.begin(), kept.end(), element) == kept.end()) kept.push_back(element);
    }
    void releaseDetached(networkElement* element) override { std::erase(kept, element); }
    bool askText(const std::string& prompt, std::string& answer) override {
        questions.push_back(prompt);
        if (answers.empty()) return false;
        answer = answers.front();
        answers.pop_front();
        return true;
    }
    int32_t getRunState() override { return runState; }

    std::vector<std::string> added;        // onElementAdded, by raw name
    std::vector<networkElement*> kept;     // elements the link keeps while they hang in no tree
    rootElement root{this};
};

// A plain element of a type key of the test's choice.
class testElement : public networkElement {
public:
    testElement(clientIf* link, const std::string& name, const std::string& type = "test")
        : networkElement(type, link, false) {
        setName(name);
    }
    std::vector<std::string> handed;   // what onEvent received
    bool onEvent(const std::string& text) override {
        handed.push_back(text);
        return true;
    }
    void setLowestMaxInstances(int32_t value) { lowestMaxInstances = value; }
    using networkElement::declare;
};

} // namespace vq::test
