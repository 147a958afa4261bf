#pragma once
// The controller side of a project deployed to an agent, run by the agent's deployment thread:
// it loads the project, connects a client to the agent itself, marks the connection as the
// deployed one, reads the project's first configuration into the client's element tree,
// applies it, and runs the first script's "main" on the coordinator's first script engine when
// there is one. Paths resolve in the project's folder; the working folder is never changed.
#include "agent/deployment.h"

#include <memory>

namespace vq {

// The runner maker that the agent program hands its server.
deploymentRunnerFactory deployedProjectRunnerFactory();

} // namespace vq
