#include "elements/configurationReader.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/clientIf.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"

#include <cstdio>

namespace vq {

namespace {

const std::string blockMarker = "-!-!-!-!-";
const std::string dynamicMarker = "--------";

// Radio modules keep their names when interfaces are re-mapped: they are found by name.
const char* const radioModules[] = {"SIM7080g+LTE-M+NB-IoT", "RYLR896+LoRa", "NRF52840+BLE",
                                    "CC2531+IEEE802-15-4",   "CC2540+BLE",   "CC2640+BLE"};

void fail(std::string* error, const std::string& text) {
    if (error) *error = text;
}

bool readWhole(const std::string& path, std::string& text) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

} // namespace

bool parseElementRecord(ElementItem& item, const std::string& header, clientIf* client, bool remap,
                        std::string* error, std::vector<std::string>* refused) {
    std::vector<std::string> fields;
    if (!matchPattern(header, "#,#,#,#,#,#,#,#,#,#,#,#,#", fields) || fields.size() < 13) {
        fail(error, "a block's record line does not hold its thirteen fields");
        return false;
    }
    item.setId(toInt(fields[0].c_str()));
    item.setParentIdText(fields[10]);
    item.applyRecord(header, fields);

    const size_t typeAt = header.find("Type");
    const std::string text = typeAt == std::string::npos ? header : header.substr(typeAt);
    std::vector<std::string> typeFields;
    if (!matchPattern(text, "#:#\n", typeFields) || typeFields.size() < 2) return true;
    const std::string typeKey = typeFields[1];

    const size_t nameAt = text.find("Name");
    const std::string named = nameAt == std::string::npos ? text : text.substr(nameAt);
    const size_t equals = named.find('=');
    if (equals == std::string::npos) return true;
    const std::string rest = named.substr(equals + 1);
    const size_t lineEnd = rest.find('\n');
    std::string name = rest.substr(0, lineEnd);
    const std::string parameters = lineEnd == std::string::npos ? std::string() : rest.substr(lineEnd);

    const bool interfaceRecord = typeKey == "phy" || typeKey == "virtualPhy";
    const bool exact = interfaceRecord && parameters.find("Exact_Match=1") != std::string::npos;
    // A virtual interface is created by its name on any agent, so only real interfaces are
    // re-mapped.
    if (typeKey == "phy" && !exact && remap) {
        bool radio = false;
        for (const char* module : radioModules) radio = radio || name.find(module) != std::string::npos;
        if (!radio) name.clear();
    }

    if (!client) {
        fail(error, "no link for the element " + name);
        return false;
    }
    networkElement* element = client->findElement(name);
    const bool registered = element != nullptr;
    bool created = false;
    if (!element) {
        element = client->createElement(typeKey, name);
        created = element != nullptr;
    }
    // An agent lists its virtual media only to a link that asks for them: one the link does not
    // list is made by its name, as a virtual interface, never bound to some other interface
    // (two radio layers put on a wire by two links would not hear each other).
    const bool virtualMedium = !element && typeKey == "phy" && name.rfind("Virtual-", 0) == 0;
    if (virtualMedium) {
        element = client->createElement(virtualLowLevelIfElement::typeKey(), name);
        created = element != nullptr;
    }
    if (!element && exact && item.onMissingInterface(name)) {
        fail(error, "the interface " + name + " is missing");
        return false;
    }
    networkElement* resolved = item.resolveInterface(client, typeKey, name, element);
    if (created && resolved != element) delete element;
    element = resolved;
    if (!element) {
        fail(error, "no element of type " + typeKey + " for " + name);
        return false;
    }

    element->loadParameters(parameters, refused);
    if (interfaceRecord) {
        element->setParameter("Reassign_On_Load", "0");
        if (element->getRawName().find("Virtual_If_") != std::string::npos)
            if (auto* itf = dynamic_cast<lowLevelIfElement*>(element)) itf->setOsTransport(true);
    }
    if (registered) {
        client->onElementAdded(element);
        const std::string& alias = element->getAlias();
        if (!alias.empty() && !client->findElement(alias)) client->addAlias(element);
    } else {
        client->addElement(element);
    }
    if (created && element->getParent() == nullptr) {
        // A virtual interface hangs under the root like the agent's own interfaces, so that the
        // apply makes its stack; any other new element stays with the link until it is linked.
        networkElement* root = client->getRootElement();
        if ((typeKey == "virtualPhy" || virtualMedium) && root) root->addChild(element, true);
        else client->keepDetached(element);
    }
    item.setElement(element);
    return true;
}

bool readConfigurationText(clientIf* client, const std::string& text, int32_t& nextFreeId, void* owner,
                           elementItemList& items, bool remap, std::string* error,
                           const elementItemFactory& makeItem, std::vector<std::string>* refused) {
    nextFreeId = 0;
    const size_t firstNew = items.size();
    bool inBlock = false, dynamicPart = false;
    // Text outside the blocks is passed over, but a file of text without a single block is no
    // configuration (some other file, or bytes that are no text at all).
    bool blockSeen = false;
    size_t lineNumber = 0, firstStray = 0;
    std::string header, dynamic;
    size_t pos = 0;
    while (pos < text.size()) {
        // A line ends at its first carriage return or line feed; it is taken whole.
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        size_t next = text.find('\n', end);
        pos = next == std::string::npos ? text.size() : next + 1;

        ++lineNumber;
        if (!line.empty() && line[0] == ';') continue;
        if (line == blockMarker) {
            blockSeen = true;
            if (!inBlock) {
                inBlock = true;
                dynamicPart = false;
                header.clear();
                dynamic.clear();
                continue;
            }
            inBlock = false;
            std::unique_ptr<ElementItem> item = makeItem ? makeItem(owner) : nullptr;
            if (!item) item = std::make_unique<ElementItem>(owner);
            if (!parseElementRecord(*item, header, client, remap, error, refused)) return false;
            if (item->getId() >= nextFreeId) nextFreeId = item->getId() + 1;
            // A block without an element has nothing to link: it is left out.
            if (networkElement* element = item->getElement()) {
                element->applyRuntimeParameters(dynamic);
                items.push_back(std::move(item));
            }
            continue;
        }
        if (!inBlock) {
            if (firstStray == 0 && line.find_first_not_of(" \t\f\v") != std::string::npos) firstStray = lineNumber;
            continue;
        }
        if (line == dynamicMarker) {
            dynamicPart = true;
            continue;
        }
        (dynamicPart ? dynamic : header) += line + "\n";
    }

    if (!blockSeen && firstStray != 0) {
        fail(error, "it is not a configuration file (no layer block; line " + std::to_string(firstStray) +
                        " is neither a comment nor part of one)");
        return false;
    }

    // Link the new items to their parents: the last item with the parent's id, searched from
    // the end, is the parent.
    for (size_t i = items.size(); i-- > firstNew;) {
        ElementItem& item = *items[i];
        const int32_t parentId = toInt(item.getParentIdText().c_str());
        if (parentId == -1) continue;
        size_t j = items.size();
        while (j-- > firstNew)
            if (items[j]->getId() == parentId) break;
        if (j == size_t(-1) || j < firstNew) continue;
        networkElement* child = item.getElement();
        networkElement* parent = items[j]->getElement();
        bool loop = j == i || child == parent;
        for (networkElement* e = parent; e && !loop; e = e->getParent()) loop = e == child;
        if (loop) {
            fail(error, "the parent of box " + std::to_string(item.getId()) + " (" + child->getRawName() +
                            ") leads back to itself");
            return false;
        }
        item.setBase(items[j].get());
        if (networkElement* old = child->getParent(); old && old != parent) old->removeChild(child);
        parent->addChild(child, true);
    }
    return true;
}

bool readConfigurationFile(clientIf* client, const std::string& fileName, std::string& cleanedName,
                           int32_t& nextFreeId, void* owner, elementItemList& items, bool remap, std::string* error,
                           const elementItemFactory& makeItem, std::vector<std::string>* refused) {
    cleanedName = fileName;
    removeChar(cleanedName, '\n');
    removeChar(cleanedName, '\r');
    nextFreeId = 0;
    std::string text;
    if (!readWhole(cleanedName, text)) {
        fail(error, "cannot read " + cleanedName);
        return false;
    }
    return readConfigurationText(client, text, nextFreeId, owner, items, remap, error, makeItem, refused);
}

} // namespace vq
