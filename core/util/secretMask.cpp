#include "core/util/secretMask.h"

#include <algorithm>

namespace vq {

namespace {

std::string folded(std::string_view text) {
    std::string low(text);
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return low;
}

std::string_view unquoted(std::string_view token) {
    if (!token.empty() && token.front() == '"') token.remove_prefix(1);
    if (!token.empty() && token.back() == '"') token.remove_suffix(1);
    return token;
}

// The index of the first secret token of one line's tokens (their count when there is none):
// the credentials of "validate", the value after a secret parameter name, and the user name and
// password of a "Connect" action (its words after the address and the client id).
size_t firstSecretToken(const std::vector<std::string_view>& tokens) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string word = folded(unquoted(tokens[i]));
        if (i == 0 && word == "validate") return std::min<size_t>(2, tokens.size());
        if (isSecretParameterName(word)) return i + 1;
        if (word == "connect") return std::min(i + 3, tokens.size());
    }
    return tokens.size();
}

std::vector<std::string_view> splitAtBlanks(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    while (true) {
        const size_t blank = text.find(' ', start);
        tokens.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) return tokens;
        start = blank + 1;
    }
}

// One line (without its line feed) with its secret tokens masked.
std::string maskLine(std::string_view line) {
    const std::vector<std::string_view> tokens = splitAtBlanks(line);
    const size_t first = firstSecretToken(tokens);
    if (first >= tokens.size()) return std::string(line);
    std::string shown;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) shown += ' ';
        shown += (i >= first && !tokens[i].empty()) ? std::string_view(maskedSecretText) : tokens[i];
    }
    return shown;
}

} // namespace

bool isSecretParameterName(std::string_view name) {
    const std::string low = folded(unquoted(name));
    return low.find("password") != std::string::npos || low.find("passphrase") != std::string::npos ||
           low.find("pass_phrase") != std::string::npos || low == "content_key" || low == "registration_db" ||
           low == "akaop_support";
}

std::vector<std::string> maskSecretWords(const std::vector<std::string>& words) {
    // The tokens of all words in a row, each with the word it belongs to.
    std::vector<std::string_view> tokens;
    std::vector<size_t> owner;
    for (size_t w = 0; w < words.size(); ++w)
        for (std::string_view token : splitAtBlanks(words[w])) {
            tokens.push_back(token);
            owner.push_back(w);
        }
    const size_t first = firstSecretToken(tokens);
    if (first >= tokens.size()) return words;

    std::vector<std::string> shown(words.size());
    std::vector<bool> started(words.size(), false);
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string& word = shown[owner[i]];
        if (started[owner[i]]) word += ' ';
        started[owner[i]] = true;
        word += (i >= first && !tokens[i].empty()) ? std::string_view(maskedSecretText) : tokens[i];
    }
    return shown;
}

std::string maskSecretText(const std::string& text) {
    std::string shown;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        std::string_view line(text.data() + start, stop - start);
        // A carriage return before the line feed stays where it was.
        const bool carriageReturn = !line.empty() && line.back() == '\r';
        if (carriageReturn) line.remove_suffix(1);
        shown += maskLine(line);
        if (carriageReturn) shown += '\r';
        if (end == std::string::npos) break;
        shown += '\n';
        start = end + 1;
    }
    return shown;
}

} // namespace vq
