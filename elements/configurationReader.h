#pragma once
// Reads a configuration file (".cfg", written by the configuration editor) into a link's element
// tree without a canvas: one block per layer box, each with its record line, its type, its
// parameters and optionally its saved dynamic configuration.
//
//   ; a comment, anywhere
//   -!-!-!-!-                         opens a block (the next one closes it)
//   <13 comma-separated record fields: id, x, y, red, green, blue, caption, type text, width,
//    height, parent id or -1, link count, link ids or 0>
//   Group_Name:STACK
//   Type:<type key>
//   Name=<instance name>
//   <name=value lines>
//   --------                          the rest of the block is the dynamic part
//   <run-time listing lines>
//   -!-!-!-!-
//
// Lines outside blocks are ignored; a block still open at the end of the file is dropped. A file
// with text but not a single block is no configuration and is refused.
#include "elements/ElementItem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class clientIf;

using elementItemList = std::vector<std::unique_ptr<ElementItem>>;
// Makes the item of one block (the editor makes its canvas boxes); null: a plain ElementItem.
using elementItemFactory = std::function<std::unique_ptr<ElementItem>(void* owner)>;

// Reads the file into the link's tree: every block becomes an item of the list (in block
// order) with its element, registered with the link and attached below the element of its
// parent block. The next free id is one more than the largest id read. With remap, an
// interface record that is not an exact match lets the link's first real interface stand in
// for it. False (with a reason in error) when the file cannot be read, holds text but no block,
// a block cannot be used, an exact interface is missing, or the parent ids of the blocks run in
// a circle; the elements of the blocks read before stay registered. A value an element refuses
// does not stop the read: the element keeps its previous value, and the value is logged and,
// when refused is given, added to it ("<element>: <name>=<value> refused").
bool readConfigurationFile(clientIf* client, const std::string& fileName, std::string& cleanedName,
                           int32_t& nextFreeId, void* owner, elementItemList& items, bool remap,
                           std::string* error = nullptr, const elementItemFactory& makeItem = nullptr,
                           std::vector<std::string>* refused = nullptr);
// The same for the text of a whole file.
bool readConfigurationText(clientIf* client, const std::string& text, int32_t& nextFreeId, void* owner,
                           elementItemList& items, bool remap, std::string* error = nullptr,
                           const elementItemFactory& makeItem = nullptr, std::vector<std::string>* refused = nullptr);

// Turns the header text of one block into the item's id, parent text and element. True also
// for a block without a "Type" or "Name" line (the item then has no element).
bool parseElementRecord(ElementItem& item, const std::string& header, clientIf* client, bool remap,
                        std::string* error = nullptr, std::vector<std::string>* refused = nullptr);

} // namespace vq
