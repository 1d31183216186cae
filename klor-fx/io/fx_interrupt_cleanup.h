// The temporaries a terminating signal must remove. At most the audio
// output and the picture are pending at once; each slot holds the
// directory descriptor and the name within it, so the handler removes the
// right file even when the directory was renamed meanwhile.
#pragma once

#include <string>

namespace klorfx {

// Installs the handlers that remove every registered temporary when a
// terminating signal arrives, then exit with 128 + the signal's number.
// Signals ignored when klor-fx starts (nohup, background jobs) stay
// ignored. Call once, early.
void installInterruptCleanup();

// Blocks the handled signals for its lifetime: a temporary created and
// registered under it is never missed by a handler.
class InterruptBlock {
public:
    InterruptBlock();
    ~InterruptBlock();
    InterruptBlock(const InterruptBlock&) = delete;
    InterruptBlock& operator=(const InterruptBlock&) = delete;

private:
    unsigned long long saved_[16];  // a sigset_t
};

// The slot now holding (directory, name), or -1 when none is free or the
// name is too long; the handler then cannot remove it, but the destructors
// still do on every other path. Any thread; two threads never get the
// same slot.
int registerPendingName(int directory, const std::string& name);
void clearPendingName(int slot);

}  // namespace klorfx
