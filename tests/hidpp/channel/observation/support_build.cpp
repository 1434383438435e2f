// The shared HID++ test fixtures, built into this test executable as well.
#include "hidpp/support.cpp"
