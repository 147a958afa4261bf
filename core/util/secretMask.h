#pragma once
// Secrets that travel in command lines and parameter listings (passwords, private key texts,
// the credentials of an MQTT "Connect") are shown in logs as asterisks. The masking works on the
// words alone, so a line is masked the same way whether or not the layer it names exists.
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// What a log shows in place of a secret.
inline constexpr const char* maskedSecretText = "********";

// Whether a parameter of this name holds a secret value (letters compared without regard to
// case; double quotes around the name are ignored).
bool isSecretParameterName(std::string_view name);

// The words of a command line as a log may show them: every word after a secret parameter name
// is masked, and so are the words of a "Connect" action from its fourth word on (its user name
// and password). A word that holds blanks (a quoted action) is looked at word by word inside.
std::vector<std::string> maskSecretWords(const std::vector<std::string>& words);

// The same for text (a command line as it arrives, or the lines of a reply or a listing),
// line by line: in each line the rest after a secret parameter name is masked.
std::string maskSecretText(const std::string& text);

} // namespace vq
