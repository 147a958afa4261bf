#pragma once
// Action texts that carry credentials as plain words (the mqtt layer's "Connect" with its user
// name and password) are written to logs with those words as asterisks.
#include <string>

namespace vq {

// The action as a log may show it for a layer of that type key.
std::string maskQueryCredentials(const std::string& typeKey, const std::string& action);

} // namespace vq
