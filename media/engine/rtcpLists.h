#pragma once
// The sub-object lists of the RTCP packet model: a holder keeps the member last added and owns
// the whole list.
#include "framework/BasicObject.h"

namespace vq {

// Deletes every member of the list that `last` belongs to.
template <class T> void deleteRtcpList(T*& last)
{
    if (!last)
        return;
    last->DeleteList();
    delete last;
    last = nullptr;
}

// The holder's list becomes the one `member` belongs to; the old one is deleted unless it is the
// same list.
template <class T> void takeRtcpList(T*& last, T* member)
{
    if (last && member && last->Contains(member)) {
        last = static_cast<T*>(last->GetLast());
        return;
    }
    deleteRtcpList(last);
    last = member ? static_cast<T*>(member->GetLast()) : nullptr;
}

// Calls f on each member of the list that `last` belongs to, first to last.
template <class T, class F> void forEachRtcp(T* last, F f)
{
    for (BasicObject* o = last ? last->GetFirst() : nullptr; o; o = o->GetNext())
        f(static_cast<T*>(o));
}

} // namespace vq
