// STUN messages of any content and length decode without reading outside them: the first byte
// chooses the magic-cookie mode and whether the stack has an integrity key; the rest is the
// message. A message that decodes is encoded again and decoded once more.
#include "applayers/STUNStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static vq::STUNStack plain;
    static vq::STUNStack keyed;
    static bool ready = [] {
        keyed.SetIntegrityKey("VOkJxbRl1RmTxUk/WvJxBt");
        return true;
    }();
    (void)ready;
    vq::STUNStack& stack = (data[0] & 1) ? keyed : plain;
    stack.SetMagicCookie((data[0] & 2) != 0);
    vq::STUNData message(&stack, data + 1, uint32_t(size - 1));
    for (vq::BasicObject* o = message.GetAttributes() ? message.GetAttributes()->GetFirst() : nullptr; o;
         o = o->GetNext()) {
        auto* a = static_cast<vq::STUNAttrib*>(o);
        std::string text;
        a->FormatAddress(text);
        (void)a->GetUsername().size();
    }
    if (message.IsValid() && message.GetMappedAddress()) {
        std::unique_ptr<vq::STUNData> copy(message.Clone());
        copy->Encode();
        vq::STUNData again(&stack, copy->GetDataBytes(), copy->GetDataLength());
    }
    return 0;
}
