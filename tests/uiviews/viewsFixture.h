#pragma once
// The fixtures of the views tests, over the shared ones of the QtTest programs
// (common/scriptedDialogs.h, common/vethAgent.h): a dialog service that answers every message
// box Yes, text questions from a queue (an empty queue cancels) and list boxes with their first
// item, and a quillmar process on a free port with the shell helper.
#include "common/scriptedDialogs.h"
#include "common/vethAgent.h"

namespace vq::viewstest {

class queuedDialogs : public test::scriptedDialogs {
public:
    queuedDialogs() { button = QMessageBox::Yes; }
};
using answeringDialogs = queuedDialogs;

using test::agentProcess;
using test::freePortOffset;
using test::programSlot;
using test::run;
using test::slotAddress;
using test::uniqueName;

} // namespace vq::viewstest
