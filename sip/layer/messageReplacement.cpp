#include "sip/layer/messageReplacement.h"

#include "sip/stack/XPTransaction.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace vq {

namespace {

// A flag field read as C's atoi would, without its overflow: any non-zero number is on.
bool flagOf(const std::string& text)
{
    size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos)
        return false;
    if (text[i] == '+' || text[i] == '-')
        ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (text[i] != '0')
            return true;
    return false;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool MessageReplacement::parse(const std::string& text, MessageReplacement& out)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        const size_t bar = text.find('|', start);
        if (bar == std::string::npos)
            return false;
        fields.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    MessageReplacement r;
    r.header = flagOf(fields[0]);
    r.attribute = flagOf(fields[1]);
    r.operation = fields[2] == "remove" ? remove : fields[2] == "replace" ? replace : add;
    r.name = fields[3];
    r.value = fields[4];
    r.replacement = fields[5];
    r.session = text.substr(start);
    out = std::move(r);
    return true;
}

bool MessageReplacement::appliesTo(const std::string& sessionText) const
{
    return session.empty() || xpEqualNoCase(session, sessionText);
}

std::string rewriteSdp(const std::string& body, const std::vector<MessageReplacement>& rules)
{
    std::string text = body;
    for (const MessageReplacement& r : rules)
        if (!r.header && r.operation == MessageReplacement::add)
            text += "\r\n" + r.name + "=" + r.value;   // a line of its own, after whatever ended the body
    std::string out;
    out.reserve(text.size() + 64);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t begin = text.find_first_not_of("\r\n", pos);
        if (begin == std::string::npos)
            break;
        size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        pos = end;
        bool kept = true;
        for (const MessageReplacement& r : rules) {
            if (r.header || r.operation == MessageReplacement::add)
                continue;
            if (!startsWith(line, r.name + "=" + r.value))
                continue;
            if (r.operation == MessageReplacement::remove) {
                kept = false;
                break;
            }
            line = r.name + "=" + r.replacement;
        }
        if (kept)
            out.append(line).append("\r\n");
    }
    return out;
}

bool editHeaderParameter(std::string& value, const MessageReplacement& rule)
{
    const std::string& parameter = rule.value;
    const size_t found = value.find(parameter);
    if (found == std::string::npos) {
        if (rule.operation != MessageReplacement::add)
            return false;
        const size_t open = value.find('<');
        const size_t close = open == std::string::npos ? std::string::npos : value.find('>', open);
        if (close != std::string::npos)
            value.insert(close, "; " + parameter);
        else if (value.find(';') != std::string::npos)
            value += "; " + parameter;
        else
            value += ", " + parameter;
        return true;
    }
    if (rule.operation == MessageReplacement::add)
        return false;
    size_t cutStart = found;
    while (cutStart > 0 && value[cutStart - 1] == ' ')
        --cutStart;
    if (cutStart > 0 && (value[cutStart - 1] == ';' || value[cutStart - 1] == ','))
        --cutStart;
    size_t cutEnd = value.find_first_of(",;>", found);
    if (cutEnd == std::string::npos)
        cutEnd = value.size();
    const std::string rest = value.substr(cutEnd);
    if (rule.operation == MessageReplacement::remove)
        value = value.substr(0, cutStart) + rest;
    else if (found == 0)
        value = rule.replacement + rest;
    else
        value = value.substr(0, cutStart) + ";" + rule.replacement + rest;
    return true;
}

void applyReplacements(XPTransaction* t, const std::vector<MessageReplacement>& all, const std::string& sessionText,
                       std::vector<std::string>* refused)
{
    if (!t)
        return;
    std::vector<MessageReplacement> rules;
    for (const MessageReplacement& r : all)
        if (r.appliesTo(sessionText))
            rules.push_back(r);
    auto refuse = [&](std::string why) {
        if (refused)
            refused->push_back(std::move(why));
    };

    // SDP: the first part of that type is rewritten, every other part stays as it was.
    XPContent& content = t->GetContent();
    for (int i = 0; i < content.GetCount(); ++i) {
        const char* type = content.GetType(i);
        if (!type || !xpEqualNoCase(type, "application/sdp"))
            continue;
        const std::string rewritten = rewriteSdp(content.GetBody(i), rules);
        if (rewritten.size() > XP_BODY_MAX) {
            refuse("SDP body of " + std::to_string(rewritten.size()) + " characters");
            break;
        }
        std::vector<std::pair<std::string, std::string>> parts;
        for (int k = 0; k < content.GetCount(); ++k)
            parts.emplace_back(k == i ? rewritten : std::string(content.GetBody(k)), content.GetType(k));
        content.Clear();
        for (const auto& [body, partType] : parts)
            content.AddPart(body, partType);
        break;
    }

    for (const MessageReplacement& r : rules) {
        if (!r.header || r.attribute || r.operation != MessageReplacement::add)
            continue;
        if (r.name.size() + 2 + r.value.size() > XP_TEXT_MAX) {
            refuse("header " + r.name + " of " + std::to_string(r.value.size()) + " characters");
            continue;
        }
        t->AddLine(r.name + ": " + r.value);
    }

    auto& lines = t->GetLines();
    for (auto& line : lines) {
        if (line->GetKind() != XP_HEADER)
            continue;
        const std::string name = line->GetName();
        std::string value = line->GetValue();
        bool enabled = line->IsEnabled(), changed = false;
        for (const MessageReplacement& r : rules) {
            if (!r.header || r.name != name)
                continue;
            std::string edited = value;
            if (!r.attribute) {
                if (r.operation == MessageReplacement::remove)
                    enabled = false;
                else if (r.operation == MessageReplacement::replace)
                    edited = r.value;
            } else if (!editHeaderParameter(edited, r)) {
                continue;
            }
            if (edited == value)
                continue;
            if (name.size() + 2 + edited.size() > XP_TEXT_MAX) {
                refuse("header " + name + " of " + std::to_string(edited.size()) + " characters");
                continue;
            }
            value = std::move(edited);
            changed = true;
        }
        if (changed) {
            line = std::make_unique<XPLine>(t, name + ": " + value);
        }
        line->SetEnabled(enabled);
    }
}

} // namespace vq
