#pragma once
// The element classes by type key: a registry from key to constructor that the link's element
// factory (client::createElement) asks. Its rows stand in a fixed order of testing; each
// element class fills its row with its constructor. A row may hold two keys ("nbiot"/"ltem",
// "tls"/"dtls", "rtcp"/"srtcp"); the constructor is then told which key was asked for.
#include <string>
#include <vector>

namespace vq {

class clientIf;
class networkElement;

// Constructs the class for the link with the instance name; `key` is the key asked for.
using elementConstructor = networkElement* (*)(clientIf* client, const std::string& name, const std::string& key);

// Fills the row of that key with the constructor; a key of no row adds a row after the others.
// False for an empty key or a null constructor.
bool registerElementClass(const std::string& key, elementConstructor construct);

// A new element of the class whose row holds the key (compared exactly), or null when no row
// holds it or the row has no constructor yet. The caller owns the element.
networkElement* constructElement(clientIf* client, const std::string& key, const std::string& name);

// Every key of the rows in their order of testing.
std::vector<std::string> elementTypeKeys();

} // namespace vq
