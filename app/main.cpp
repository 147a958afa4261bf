// Velotra Quillmar: controller with its built-in agent.
#include "agent/agentSettings.h"
#include "agent/server.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("Velotra Quillmar 0.1\n");
            return 0;
        }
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

    vq::server agent(settings.portOffset, nullptr);
    settings.applyTo(agent);
    agent.setProductName("Velotra Quillmar");
    agent.setProductVersion("0.1");
    agent.setLogLevel(3);
    if (!agent.launch() || agent.waitStarted(10000) != 1) {
        std::fprintf(stderr, "quillmar: the agent could not listen on %s port %u\n",
                     settings.listenAddress.c_str(), unsigned(agent.getPort()));
        return 1;
    }
    std::printf("Velotra Quillmar 0.1: agent %X listening on %s port %u (TCP and UDP)\n",
                agent.getServerId(), settings.listenAddress.c_str(), unsigned(agent.getPort()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    std::printf("quillmar: stopping (%s)\n", received == SIGINT ? "interrupt" : "terminate");
    agent.stop();
    return 0;
}
