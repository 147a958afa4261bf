#include "agent/config.h"

#include "agent/layerTypes.h"
#include "agent/server.h"
#include "core/msg.h"

namespace vq {

namespace {

// The in-band session whose reply this thread is sending down right now: what the layers log
// on that way and mirror to the same session would otherwise become replies without end.
thread_local const newSession* sendingReply = nullptr;

// The length of the first command line of the text with its line end (the whole run of CR and
// LF after it), or 0 when no line is complete. Line ends inside double quotes do not count,
// and inside quotes a backslash takes the next character as it is.
size_t firstLineLength(const std::string& text) {
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\') {
            ++i;
        } else if (!quoted && (c == '\n' || c == '\r')) {
            size_t next = i;
            while (next < text.size() && (text[next] == '\n' || text[next] == '\r')) ++next;
            return next;
        }
    }
    return 0;
}

} // namespace

// ---- newSession -----------------------------------------------------------------------

newSession::newSession(server* agent, config* owner) : session(agent), layer(owner) {
    setKind(inBand);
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

bool newSession::writeStr(const std::string& text) {
    if (isMuted()) return true;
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
    // The session answers through its server's reply lock from the first line on.
    session->detachLayer();
    session = std::make_shared<newSession>(agent, this);
}

int config::sendUp(msg& packet) {
    packet.dump(7, this);
    if (!server) {
        log(3, "%s: no agent for the command", "config::sendUp");
        return 2;
    }
    std::lock_guard serve(inputMutex);
    {
        // Replies that other threads write take the same lock before they read the template.
        localLockGuard hold(server->getWriteLock());
        session->setReplyTemplate(packet);
    }
    std::string& pending = session->pendingInput;
    if (const uint8_t* bytes = packet.getData(-1); bytes && packet.getLength(-1) > 0)
        pending.append(reinterpret_cast<const char*>(bytes), size_t(packet.getLength(-1)));

    // One command line per packet; a block in progress takes what has come.
    size_t take = (session->blockRemaining > 0 || pending.compare(0, 5, "block") == 0)
                      ? pending.size()
                      : firstLineLength(pending);
    if (take == 0) return 2;   // the line is completed by later packets
    session->appendInput(pending.data(), take);
    pending.erase(0, take);
    server->newInData(*session, true);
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
