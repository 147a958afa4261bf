#include "agent/config.h"

#include "agent/layerTypes.h"
#include "agent/server.h"
#include "core/msg.h"
#include "core/util/platform.h"

#include <cstring>

namespace vq {

namespace {

// The in-band session whose reply this thread is sending down right now: what the layers log
// on that way and mirror to the same session would otherwise become replies without end.
thread_local const newSession* sendingReply = nullptr;

// A frame that is no command is logged once, then at most once in this time with a count.
constexpr int64_t ignoredLogPeriodMs = 10000;

} // namespace

inBandFrame classifyInBandFrame(const uint8_t* bytes, size_t length) {
    if (!bytes || length == 0) return inBandFrame::notText;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        // Command text is printable (UTF-8 inside quoted values) with tabs and line ends; any
        // other control byte belongs to a frame of some other protocol (an Ethernet header,
        // a CoAP message).
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return inBandFrame::notText;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes), length);
    // The framing line that ends every reply and event, and the agent's own answer texts:
    // taken as commands, two config layers on one medium would answer each other without end
    // ("done" is a command word itself, and a session that has not validated answers "not
    // validated" to any line).
    if (text.find("-!-!-!-!-") != std::string_view::npos) return inBandFrame::answer;
    static const char* const answers[] = {"done\n", "done\r", "not validated", "validated OK", "bad request [",
                                          "pending ", "ready "};
    for (const char* a : answers)
        if (text.substr(0, std::strlen(a)) == a) return inBandFrame::answer;
    return inBandFrame::command;
}

// ---- newSession -----------------------------------------------------------------------

newSession::newSession(server* agent, config* owner) : session(agent), layer(owner) {
    setKind(inBand);
    // Packets reach the layer from the emulated network: with access credentials set, their
    // senders show them first like any other controller.
    if (agent && agent->hasAccessCredentials()) setValidated(false);
}

void newSession::setReplyTemplate(const msg& packet) {
    auto copy = std::make_unique<msg>(packet);
    std::lock_guard g(templateMutex);
    replyTemplate = std::move(copy);
    setReplyPacket(replyTemplate.get());
}

void newSession::detachLayer() {
    std::lock_guard g(templateMutex);
    layer = nullptr;
}

bool newSession::sendInBand(const std::string& text) {
    if (sendingReply == this) return true;
    std::unique_ptr<msg> reply;
    {
        std::lock_guard g(templateMutex);
        if (!layer || !replyTemplate) return false;
        reply = std::make_unique<msg>(*replyTemplate);
    }
    reply->setData(text.data(), int(text.size()));
    return sendReply(*reply);
}

bool newSession::sendReply(msg& packet) {
    config* owner;
    {
        std::lock_guard g(templateMutex);
        owner = layer;
    }
    if (!owner) return false;
    auto copy = std::make_unique<msg>(packet);
    copy->swapAddresses();
    // A shared medium below (the virtual Ethernet) hands a frame to every layer on it but its
    // sender: without this mark the layer would take its own answer as the next command, and
    // answer that too, without end.
    copy->setOrigin(owner);
    const newSession* outer = sendingReply;
    sendingReply = this;
    owner->down(nullptr, std::move(copy));
    sendingReply = outer;
    return true;
}

// ---- config ---------------------------------------------------------------------------

config::config() : protocol("config"), session(std::make_shared<newSession>(nullptr, this)) {}

config::~config() {
    session->detachLayer();
}

void config::setServer(vq::server* agent) {
    server = agent;
    // A new session for the new agent (its credentials decide whether it starts validated).
    session->detachLayer();
    session = std::make_shared<newSession>(agent, this);
}

void config::ignoreFrame(inBandFrame what) {
    ++ignoredFrames;
    ++ignoredSinceLog;
    const int64_t now = int64_t(tickCount64());
    if (now < nextIgnoreLog) return;
    nextIgnoreLog = now + ignoredLogPeriodMs;
    log(5, "%s: %llu frame(s) that are no commands ignored (last: %s)", "config::sendUp",
        static_cast<unsigned long long>(ignoredSinceLog), what == inBandFrame::answer ? "an answer" : "not text");
    ignoredSinceLog = 0;
}

int config::sendUp(msg& packet) {
    if (!server) {
        log(3, "%s: no agent for the command", "config::sendUp");
        return 2;
    }
    std::lock_guard serve(inputMutex);
    const uint8_t* data = packet.getData(-1);
    const int length = packet.getLength(-1);
    const inBandFrame what = classifyInBandFrame(data, length > 0 ? size_t(length) : 0);
    if (what != inBandFrame::command) {
        ignoreFrame(what);
        return 2;
    }
    packet.dump(7, this);
    session->setReplyTemplate(packet);
    if (const uint8_t* bytes = packet.getData(-1); bytes && packet.getLength(-1) > 0)
        session->appendInput(reinterpret_cast<const char*>(bytes), size_t(packet.getLength(-1)));
    // The line uses layers on this thread: no layer goes while it runs, and while the layers
    // are being removed it is not run (the layers below this one may be among them).
    if (!server->beginInBandCommand()) {
        log(5, "%s: layers are being removed, the command waits", "config::sendUp");
        return 2;
    }
    struct ending {
        vq::server* agent;
        ~ending() { agent->endInBandCommand(); }
    } ended{server};
    // One command line per packet; a line that is not complete waits for later packets.
    server->newInDataOnce(*session);
    return 2;
}

int config::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int config::sendDown(std::unique_ptr<msg> packet) {
    packet->setProtocol("player");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

std::string config::getDefinition() {
    return newCommandPrefix() + " " + idOf() + " config";
}

bool config::init() {
    return true;
}

buildResult buildConfigLayer(layerBuild& build) {
    config* layer = build.adopt(new config());
    layer->setServer(&build.agent);
    build.link(build.parent, "config", layer);
    return buildResult::main(layer);
}

// ---- the restricted command set of in-band sessions ------------------------------------

void addInBandCommandGuard(vq::server& agent) {
    agent.addCommandFamily(commandStep::activate, [](vq::session& s, const commandWords& w) {
        if (!dynamic_cast<newSession*>(&s)) return std::optional<bool>();
        const std::string& command = w[0];
        // "remove" alone deletes every layer, this config layer and the stack below it among
        // them, while their code is still running the line: it can only come from outside.
        const bool removeAll = command == "remove" && w.size() == 1;
        if (command != "execute" && command != "xfer" && command != "dl" && command != "kill_session" &&
            !removeAll)
            return std::optional<bool>();
        s.writeFormat("%s is not allowed in-band\n", command.c_str());
        return std::optional<bool>(false);
    });
}

} // namespace vq
