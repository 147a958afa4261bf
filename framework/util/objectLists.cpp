/*
 * Takes single objects out of a BasicObject list and keeps one process-wide list of objects to
 * delete together. The second list stores each object's address as the key of a holder object, and
 * ownedMutex guards the pointer to it.
 */
#include "framework/util/objectLists.h"

#include "framework/BasicObject.h"

#include <mutex>

namespace vq {

namespace {

std::mutex ownedMutex;
BasicObject* ownedHolders = nullptr;  // any holder of the list; null when empty

} // namespace

BasicObject* removeListObject(BasicObject* list, BasicObject* object, bool keep)
{
    if (!object)
        return list;
    BasicObject* result = list;
    if (list && list->Contains(object)) {
        // The replacement must be read before Unlink, while the object still has its neighbours.
        if (object == list)
            result = object->GetNext() ? object->GetNext() : object->GetPrev();
        object->Unlink();
    }
    if (!keep)
        delete object;
    return result;
}

void registerOwnedObject(BasicObject* object)
{
    if (!object)
        return;
    std::lock_guard<std::mutex> g(ownedMutex);
    const auto key = reinterpret_cast<uintptr_t>(object);
    if (ownedHolders && ownedHolders->FindByKey(key))
        return;
    auto* holder = new BasicObject(nullptr, 0, nullptr, 0, "", false);
    holder->SetKey(key);
    holder->InsertAfter(ownedHolders);
    ownedHolders = holder;
}

void deleteOwnedObjects()
{
    BasicObject* holders;
    {
        // Only detaching the list happens under the lock: std::mutex is not recursive, so a
        // destructor that registers another object would otherwise deadlock.
        std::lock_guard<std::mutex> g(ownedMutex);
        holders = ownedHolders;
        ownedHolders = nullptr;
    }
    if (!holders)
        return;
    for (BasicObject* h = holders->GetFirst(); h; h = h->GetNext())
        delete reinterpret_cast<BasicObject*>(h->GetKey());
    holders->DeleteList();
    delete holders;
}

} // namespace vq
