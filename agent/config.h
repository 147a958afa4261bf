#pragma once
// The layer that carries controller commands in-band: placed on a stack, it takes every packet
// that reaches it from below as a command line for the agent, and each text the agent answers
// travels back down the same stack as a packet to the sender.
#include "agent/session.h"
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vq {

class config;
class server;

// The in-band session of one config layer: its replies are packets. Each reply is a copy of the
// packet being served with the reply text as its data and source and destination swapped, sent
// down from the layer. The session keeps its own copy of that packet, so replies written later
// (the "ready" line of a pending query) still find their way; once the layer is gone, writes
// fail and nothing is sent.
class newSession : public session {
public:
    newSession(server* agent, config* owner);

    bool sendReply(msg& packet) override;
    // The layer hears whatever its medium carries: only its commands are answered.
    bool answersUnknownCommands() const override { return false; }

    // The packet whose sender the following replies answer.
    void setReplyTemplate(const msg& packet);
    // The layer is going away: later writes fail.
    void detachLayer();

protected:
    bool sendInBand(const std::string& text) override;

private:
    std::mutex templateMutex;   // guards layer and replyTemplate
    config* layer;
    std::unique_ptr<msg> replyTemplate;
};

// What a frame that reaches a config layer is to it: command text (lines of the agent's command
// protocol), a frame of another protocol (bytes that are no text), or an answer of an agent
// (a reply's framing line, or "done"), which is never taken as a command.
enum class inBandFrame { command, notText, answer };
inBandFrame classifyInBandFrame(const uint8_t* bytes, size_t length);

class config : public protocol {
public:
    config();
    ~config() override;

    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;

    // Binds the layer and its session to the agent that runs the commands.
    void setServer(vq::server* agent);
    vq::server* getServer() const { return server; }
    std::shared_ptr<newSession> getSession() const { return session; }
    // Frames that were no commands for the layer (other protocols' frames, answers).
    uint64_t getIgnoredFrames() const { return ignoredFrames.load(); }

private:
    // Counts a frame that is no command; logs it at most every few seconds.
    void ignoreFrame(inBandFrame what);

    std::atomic<uint64_t> ignoredFrames{0};
    uint64_t ignoredSinceLog = 0;   // under inputMutex
    int64_t nextIgnoreLog = 0;      // under inputMutex
    std::recursive_mutex inputMutex;   // packets may arrive on more than one thread
    vq::server* server = nullptr;
    std::shared_ptr<newSession> session;
};

struct buildResult;
class layerBuild;
// The "new" form "new" parent "config": a config layer bound to the agent, linked under the
// parent with the key "config".
buildResult buildConfigLayer(layerBuild& build);

// Joins the agent's dispatch: the sessions of config layers are refused the commands that reach
// the agent's machine itself ("execute", "xfer", "dl", "kill_session") and "remove" of all layers.
void addInBandCommandGuard(vq::server& agent);

} // namespace vq
