#pragma once
// A window that seeks its recording to a share of its length: the time
// line calls it on a click.

class ISeekFloat {
public:
    // 0 the start, 1 the end.
    virtual void Seek(double dFraction) = 0;

protected:
    ~ISeekFloat() = default;
};
