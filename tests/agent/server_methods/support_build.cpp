// The HID++ test rig, built once for this executable.
#include "hidpp/support.cpp"
