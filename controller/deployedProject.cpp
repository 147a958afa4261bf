#include "controller/deployedProject.h"

#include "controller/client.h"
#include "controller/coordinator.h"
#include "controller/vyxProject.h"
#include "core/loggingIf.h"
#include "core/util/safePath.h"
#include "framework/util/fileHelpers.h"

#include <mutex>

namespace vq {

namespace {

const char* const where = "server::clientFunc";

class deployedProjectRunner : public deploymentRunner {
public:
    bool load(const deploymentContext& c) override {
        context = c;
        if (!project.load(c.projectFile)) return false;
        if (project.getConfigurations().empty()) {
            note(std::string(where) + ": the project has no configuration");
            return false;
        }
        const projectConfig& config = project.getConfigurations().front();
        if (!isSafeRelativeName(config.getFile())) {
            note(std::string(where) + ": configuration file '" + config.getFile() + "' is not in the project folder");
            return false;
        }
        configurationFile = joinPath(c.projectFolder, config.getFile());
        clientName = config.getName();
        if (!project.getScripts().empty()) {
            const std::string& script = project.getScripts().front().getFile();
            if (isSafeRelativeName(script)) scriptFile = joinPath(c.projectFolder, script);
            else note(std::string(where) + ": script file '" + script + "' is not in the project folder");
        }
        return true;
    }

    void connect() override {
        std::lock_guard g(mutex);
        owner = std::make_unique<coordinator>();
        owner->setRunState(0);
        owner->setLogLevel(context.logLevel);
        owner->setLogFile(context.clientLog);
        owner->setAgentCredentials(context.accessUser, context.accessPassword);
        link = owner->addClient(context.agentAddress, clientName);
        if (!link) return;
        link->setLogFile(context.clientLog);
        link->setLogLevel(context.logLevel);
        link->setProjectFolder(context.projectFolder);
        link->connect();
    }

    bool isConnected() override {
        std::lock_guard g(mutex);
        return link && link->getState() == clientEstablished;
    }

    void run() override {
        client* c;
        {
            std::lock_guard g(mutex);
            c = link;
        }
        if (!c) return;
        c->restart();
        c->setDeployed(nullptr, nullptr);
        if (!c->loadConfigurationFile(configurationFile, false)) c->log(3, "%s: failed to load configuration", where);
        std::string error;
        if (!c->applyConfiguration(error)) {
            c->log(3, "%s: failed to deploy configuration [%s]", where, error.c_str());
            return;
        }
        owner->setProtocolList(c->getProtocolList());
        c->log(7, "%s: configuration %s applied", where, configurationFile.c_str());

        std::shared_ptr<scriptEngineIf> engine = owner->getScriptEngine(0);
        if (!engine || scriptFile.empty()) {
            c->log(5, "%s: no script run (%s)", where, engine ? "the project has no script" : "no script engine");
            return;
        }
        scriptDefinitions definitions;
        if (!engine->listScriptFunctions(scriptFile, definitions))
            c->log(3, "%s: cannot read the script %s", where, scriptFile.c_str());
        owner->setDefinitions(definitions);
        engine->setLog(context.clientLog, context.logLevel);
        engine->setCoordinator(owner.get());
        engine->setOutput(context.output);
        engine->setClientName(std::string());
        // The script came over the wire: unless the agent lets controllers run commands, it
        // stays inside its project folder.
        engine->restrictTo(context.executeEnabled ? std::string() : context.projectFolder);
        engine->setScript(scriptFile);
        engine->run("main", std::string(), definitions, nullptr);
        engine->setOutput(nullptr);
    }

    void abort() override {
        std::lock_guard g(mutex);
        if (owner) owner->setRunState(2);
    }

    void shutdown() override {
        std::unique_ptr<coordinator> gone;
        {
            std::lock_guard g(mutex);
            gone = std::move(owner);
            link = nullptr;
        }
        gone.reset();   // shuts down and destroys its client
    }

private:
    // A failure before the client exists goes into the client's log all the same.
    void note(const std::string& text) {
        if (!context.clientLog) return;
        loggingIf log;
        log.setLogLevel(3);
        log.setLogFile(context.clientLog);
        log.log(3, "%s", text.c_str());
    }

    deploymentContext context;
    vyxProject project;
    std::string configurationFile, scriptFile, clientName;
    std::mutex mutex;
    std::unique_ptr<coordinator> owner;
    client* link = nullptr;
};

} // namespace

deploymentRunnerFactory deployedProjectRunnerFactory() {
    return [] { return std::make_unique<deployedProjectRunner>(); };
}

} // namespace vq
