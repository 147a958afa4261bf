#include "sip/stack/sipUri.h"

#include "framework/util/textFields.h"
#include "sip/stack/xpText.h"

#include <string_view>

namespace vq {

namespace {

std::string_view bounded(const char* text)
{
    if (!text)
        return {};
    std::string_view v(text);
    return v.substr(0, SIP_URI_TEXT_MAX);
}

// Position just after the first of "sip:", "sips:", "tel:" found (in that order of trying).
size_t afterScheme(std::string_view text)
{
    for (std::string_view scheme : {"sip:", "sips:", "tel:"}) {
        const size_t at = xpFindNoCase(text, scheme);
        if (at != std::string_view::npos)
            return at + scheme.size();
    }
    return std::string_view::npos;
}

size_t skipBlanks(std::string_view text, size_t at)
{
    while (at < text.size() && text[at] == ' ')
        ++at;
    return at;
}

void cutAt(std::string& text, char c)
{
    const size_t at = text.find(c);
    if (at != std::string::npos)
        text.resize(at);
}

} // namespace

const std::string& sipUriDisplayName(const char* text, std::string& out)
{
    const std::string_view t = bounded(text);
    const size_t quote = t.find('"');
    if (quote != std::string_view::npos) {
        const size_t start = skipBlanks(t, quote + 1);
        const size_t end = t.find('"', start);
        out.assign(t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        std::erase(out, '\\');
    } else if (const size_t at = afterScheme(t); at != std::string_view::npos) {
        const size_t start = skipBlanks(t, at);
        const size_t end = t.find('@', start);
        out.assign(t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    } else {
        out.assign(t);
    }
    cutAt(out, '>');
    return out;
}

const std::string& sipUriUser(const char* text, std::string& out, bool untilAngle)
{
    const std::string_view t = bounded(text);
    const char endChar = untilAngle ? '>' : '@';
    if (const size_t at = afterScheme(t); at != std::string_view::npos) {
        const size_t start = skipBlanks(t, at);
        const size_t end = t.find(endChar, start);
        out.assign(t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    } else {
        out.assign(t);
        if (!untilAngle)
            cutAt(out, '@');
    }
    cutAt(out, ';');
    cutAt(out, '>');
    return out;
}

void buildNameAddr(std::string& out, const char* scheme, const char* user, const char* host, bool userPhone,
                   const char* displayName, const char* rinstance)
{
    std::string h(bounded(host));
    if (!h.empty() && h[0] == '[') {
        const size_t zone = h.find('%');
        if (zone != std::string::npos) {
            size_t end = zone + 1;
            while (end < h.size() && h[end] >= '0' && h[end] <= '9')
                ++end;
            h.erase(zone, end - zone);
        }
    }
    std::string_view u = bounded(user);
    if (xpFindNoCase(u, "sip:") != std::string_view::npos)
        u.remove_prefix(std::min<size_t>(4, u.size()));
    else if (xpFindNoCase(u, "sips:") != std::string_view::npos)
        u.remove_prefix(std::min<size_t>(5, u.size()));
    else if (xpFindNoCase(u, "tel:") != std::string_view::npos)
        u.remove_prefix(std::min<size_t>(4, u.size()));

    out.clear();
    if (displayName && *displayName) {
        out += '"';
        out += bounded(displayName);
        out += "\" ";
    }
    out += '<';
    out += bounded(scheme);
    out += u;
    if (!h.empty()) {
        const size_t at = h.find('@');
        if (at != std::string::npos) {
            out += u.empty() ? std::string_view(h) : std::string_view(h).substr(at);
        } else {
            if (!u.empty())
                out += '@';
            out += h;
        }
    }
    if (userPhone)
        out += ";user=phone";
    if (rinstance && *rinstance) {
        out += ";rinstance=";
        out += bounded(rinstance);
    }
    out += '>';
}

bool splitUriScheme(const char* uri, std::string& rest, bool& sips, bool& tel)
{
    sips = false;
    tel = false;
    rest.clear();
    const std::string text(bounded(uri));
    if (strGetValueAfter(text.c_str(), "sip:", &rest, '>', true, false))
        return false;
    if (strGetValueAfter(text.c_str(), "sips:", &rest, '>', true, false)) {
        sips = true;
        return true;
    }
    if (strGetValueAfter(text.c_str(), "tel:", &rest, '>', true, false)) {
        tel = true;
        return true;
    }
    rest.clear();
    return true;
}

} // namespace vq
