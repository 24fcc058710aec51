#pragma once
// The wake-up that the GUI side registers with the message queue.

namespace Core_Common {

class InterfaceMessageCallback {
public:
    virtual ~InterfaceMessageCallback() = default;
    // Called from the posting thread for the first message posted after a
    // drain began; must return at once and never fail.
    virtual void on_message_posted() = 0;
};

}  // namespace Core_Common
