#pragma once
// Object-list helpers of the utility library, on the BasicObject list.
namespace vq {

class BasicObject;

// Unlinks object from the list (given by any member) when it is a member, and deletes it unless
// keep is set (also when it was no member). Returns the list's new reference member: list
// itself, or when object was that member, its next member, else its previous one, else null.
BasicObject* removeListObject(BasicObject* list, BasicObject* object, bool keep);

// The process-wide owned-object list: objects registered there are deleted together by
// deleteOwnedObjects. Registering an object twice holds it once.
void registerOwnedObject(BasicObject* object);
// Deletes every registered object once, then empties the list.
void deleteOwnedObjects();

} // namespace vq
