// Velotra Quillmar: the standalone agent ("quillmar").
#include "agent/agentSettings.h"
#include "agent/server.h"
#include "controller/deployedProject.h"
#include "core/util/productVersion.h"
#include "scripting/luascript.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

void printUsage(FILE* to)
{
    std::fprintf(to,
                 "Usage: quillmar [--help | --version]\n"
                 "Velotra Quillmar agent: runs the protocol stacks, emulated networks and test layers\n"
                 "that controllers build on it, until it is stopped (SIGINT or SIGTERM).\n"
                 "Settings: %s\n"
                 "  listen_address (127.0.0.1), port_offset (0), access_user, access_password,\n"
                 "  enable_execute (0), virtual_media (0), serial_ports (the system's serial ports, or none)\n"
                 "Port: %u plus port_offset, TCP and UDP.\n",
                 vq::agentSettings::defaultFile().c_str(), unsigned(vq::server::basePort));
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("%s %s\n", vq::productNameText, vq::productVersionText);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
        std::fprintf(stderr, "quillmar: unknown argument '%s'\n", argv[i]);
        printUsage(stderr);
        return 2;
    }

    vq::agentSettings settings;
    std::string error;
    if (!settings.load(vq::agentSettings::defaultFile(), error)) {
        std::fprintf(stderr, "quillmar: %s\n", error.c_str());
        return 1;
    }

    // SIGINT and SIGTERM are taken by this thread alone; every other thread keeps them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Deployed projects run their scripts on this engine.
    vq::installScriptEngine();
    vq::server agent(settings.portOffset, nullptr);
    settings.applyTo(agent);
    // Projects deployed to this agent are loaded and applied by the controller's own classes.
    agent.setDeploymentRunnerFactory(vq::deployedProjectRunnerFactory());
    agent.setProductName(vq::productNameText);
    agent.setProductVersion(vq::productVersionText);
    agent.setLogLevel(3);
    // The saved session is replayed before the sockets open, which takes as long as the session
    // is large and the machine busy: the outcome is waited for, however long.
    int started = 0;
    if (agent.launch()) {
        while ((started = agent.waitStarted(10000)) == 0 && agent.isListenerRunning()) {
        }
    }
    if (started != 1) {
        const std::string why = agent.getStartFailure();
        std::fprintf(stderr, "quillmar: the agent could not listen on %s port %u%s%s\n",
                     settings.listenAddress.c_str(), unsigned(agent.getPort()), why.empty() ? "" : ": ", why.c_str());
        return 1;
    }
    std::printf("%s %s: agent %X listening on %s port %u (TCP and UDP)\n", vq::productNameText,
                vq::productVersionText, agent.getServerId(), settings.listenAddress.c_str(), unsigned(agent.getPort()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    std::printf("quillmar: stopping (%s)\n", received == SIGINT ? "interrupt" : "terminate");
    agent.stop();
    return 0;
}
