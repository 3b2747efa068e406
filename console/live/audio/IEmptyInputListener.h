#pragma once
// Told when the receiver's voice gate holds a quiet buffer back, once per
// such buffer, on the receiver's thread.

class IEmptyInputListener {
public:
    virtual void HandleEmptyInput() = 0;

protected:
    virtual ~IEmptyInputListener() = default;
};
