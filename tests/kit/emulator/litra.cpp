/*
 * Emulates a light that is driven by raw 20-byte reports. The base class's handle() passes a
 * request to answer(), which checks the frame, then either changes state_ and logs the command or
 * builds a reply from state_. The getters copy under the same mutex that answer() holds, so a test
 * thread can read them while another thread serves requests.
 */
#include "kit/emulator/litra.hpp"

#include <algorithm>

namespace quillfen::kit::emulator {

std::shared_ptr<Litra> Litra::glow(std::string serial) {
  return std::make_shared<Litra>(0xC900, "Litra Glow", std::move(serial));
}

std::shared_ptr<Litra> Litra::beam(std::string serial) {
  return std::make_shared<Litra>(0xC901, "Litra Beam", std::move(serial));
}

Litra::Litra(std::uint16_t product_id, std::string name, std::string serial)
    : product_id_(product_id), name_(std::move(name)), serial_(std::move(serial)) {}

NodeDescription Litra::describe() const {
  std::lock_guard lock(mutex_);
  NodeDescription d;
  d.bus_type = kBusUsb;
  d.vendor_id = kLogitech;
  d.product_id = product_id_;
  d.name = name_;
  d.unique_id = serial_;
  d.phys = "usb-emulator-litra/input0";
  d.interface = HidppInterface::LongOnly;
  d.report_descriptor = report_descriptor_for(d.interface);
  return d;
}

LightState Litra::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<std::array<std::uint8_t, 3>> Litra::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void Litra::set_echo(bool echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

void Litra::answer(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  // Only full 20-byte output reports for the light's function block count.
  if (request.size() != kLongLen || request[0] != kLongId || request[1] != 0xFF || request[2] != 0x04) return;
  std::lock_guard lock(mutex_);
  const std::uint8_t command = request[3];
  const std::uint8_t a = request[4];
  const std::uint8_t b = request[5];
  // Starting from a copy of the request keeps the header and the command byte, low nibble
  // included, in every reply. Set commands send it back unchanged; reads overwrite the bytes from
  // 4 on.
  Report reply(request.begin(), request.end());
  // The high nibble is the function; the low nibble is free, as a HID++
  // software id would be.
  switch (command >> 4) {
    case 0x1:  // power
      // A value out of range returns before the log and the echo, so the request changes nothing
      // and gets no answer.
      if (a > 1) return;
      state_.on = a == 1;
      break;
    case 0x4: {  // brightness, native
      const std::uint16_t v = static_cast<std::uint16_t>(a << 8 | b);
      if (v < 20 || v > 250) return;
      state_.brightness = static_cast<std::uint8_t>(v);
      break;
    }
    case 0x9: {  // temperature
      const std::uint16_t k = static_cast<std::uint16_t>(a << 8 | b);
      // The value is big-endian: a = 0x0A and b = 0x8C give 2700, the lowest accepted.
      if (k < 2700 || k > 6500) return;
      state_.temperature = k;
      break;
    }
    case 0x0:  // power read
      std::fill(reply.begin() + 4, reply.end(), 0);
      reply[4] = state_.on ? 1 : 0;
      out.push_back({std::move(reply), Millis{0}});
      return;
    case 0x3:  // brightness read
      std::fill(reply.begin() + 4, reply.end(), 0);
      // Byte 4, the high half, stays 0 because brightness never exceeds 250.
      reply[5] = state_.brightness;
      out.push_back({std::move(reply), Millis{0}});
      return;
    case 0x8:  // temperature read
      std::fill(reply.begin() + 4, reply.end(), 0);
      reply[4] = static_cast<std::uint8_t>(state_.temperature >> 8);
      reply[5] = static_cast<std::uint8_t>(state_.temperature & 0xFF);
      out.push_back({std::move(reply), Millis{0}});
      return;
    default:
      return;
  }
  // Only accepted set commands get here; reads have already returned.
  commands_.push_back({command, a, b});
  if (echo_) out.push_back({std::move(reply), Millis{0}});
}

}  // namespace quillfen::kit::emulator
