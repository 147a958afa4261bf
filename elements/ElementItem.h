#pragma once
// One layer box of a configuration without its drawing: the record that the configuration file
// reader fills for every block, and the base of the editor's canvas box, which overrides the
// three virtual operations (it takes the record's position, colours, captions and size, lets the
// user pick an interface, and warns when an interface is missing).
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class clientIf;
class networkElement;

class ElementItem {
public:
    // The owner is the canvas that holds the box; only the canvas box uses it.
    explicit ElementItem(void* owner = nullptr) : owner(owner) {}
    ElementItem(const ElementItem&) = default;
    ElementItem& operator=(const ElementItem&) = default;
    virtual ~ElementItem() = default;

    // ---- virtual operations, in their slot order ----------------------------------------------
    // The block's header text and its thirteen record fields; the base takes nothing.
    virtual bool applyRecord(const std::string& header, const std::vector<std::string>& fields);
    // The element a loaded block stands for. Base: an element given, or a type key other than
    // "phy" and "virtualPhy", is kept; otherwise the first interface element of the link that
    // is not a virtual interface (none: null).
    virtual networkElement* resolveInterface(clientIf* client, const std::string& typeKey, const std::string& name,
                                             networkElement* element);
    // An interface that must exist is missing; true ends the read. Base: true.
    virtual bool onMissingInterface(const std::string& name);

    // ---- fields ----------------------------------------------------------------------------------
    // The item this one stands on (its element is the parent of this item's element).
    void setBase(ElementItem* item) { base = item; }
    ElementItem* getBase() const { return base; }
    // The parent id as the record wrote it ("-1" for none), used while the items are linked.
    void setParentIdText(const std::string& text) { parentIdText = text; }
    const std::string& getParentIdText() const { return parentIdText; }
    void setId(int32_t value) { id = value; }
    int32_t getId() const { return id; }
    // The element shown by the item; the link's element tree owns it, not the item.
    void setElement(networkElement* value) { element = value; }
    networkElement* getElement() const { return element; }
    void* getOwner() const { return owner; }

private:
    ElementItem* base = nullptr;
    std::string parentIdText;
    int32_t id = 0;
    networkElement* element = nullptr;
    void* owner = nullptr;
};

} // namespace vq
