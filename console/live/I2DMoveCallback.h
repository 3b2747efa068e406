#pragma once
// Told of a move chosen on a two-dimensional control: the angle in whole
// degrees clockwise from straight up, the speed in percent.

class I2DMoveCallback {
public:
    virtual void Move(int iAngle, int iSpeed) = 0;

protected:
    ~I2DMoveCallback() = default;
};
