#pragma once
// Text of the parameter listings that the emulation layers answer to "get".
#include <cstdio>
#include <string>

namespace vq {

// A real parameter value as "%f" writes it (six decimals).
inline std::string fixed6(double value)
{
    char text[400];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Appends one "set <id> <key> <value>" line to a listing, after a line break unless it is the
// first line.
inline void appendSetLine(std::string& out, const std::string& id, const char* key, const std::string& value)
{
    if (!out.empty()) out += "\n";
    out += "set " + id + " " + key + " " + value;
}

} // namespace vq

namespace vq {

// A value as one quoted word that the agent's command framing reads back unchanged: between
// double quotes, with '"' and '\' escaped by a backslash.
inline std::string quotedValue(const std::string& value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace vq
