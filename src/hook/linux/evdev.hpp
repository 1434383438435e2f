// The owners of libevdev objects. Only the types and their release calls
// are declared here, so the includers do not take in the kernel's input
// definitions.
#pragma once

#include "core/c_handle.hpp"

struct libevdev;
struct libevdev_uinput;

extern "C" {
void libevdev_free(struct libevdev* dev);
void libevdev_uinput_destroy(struct libevdev_uinput* uinput_dev);
}

namespace quillfen::hook::linux::evdev {

using Device = core::CHandle<libevdev, &libevdev_free>;
// Made over a descriptor of ours, it leaves that descriptor open: close it
// after the uinput device has gone.
using Uinput = core::CHandle<libevdev_uinput, &libevdev_uinput_destroy>;

}  // namespace quillfen::hook::linux::evdev
