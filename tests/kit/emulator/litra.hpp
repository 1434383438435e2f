#pragma once
// An emulated Litra light (0xC900, 0xC901): no HID++ channel, only 20-byte
// raw reports 11 FF 04 <command> <a> <b> on its 0xFF43/0x0202 interface.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/emulator/model.hpp"

namespace quillfen::kit::emulator {

struct LightState {
  bool on = false;
  std::uint8_t brightness = 20;     // native value, 20..250
  std::uint16_t temperature = 4000;  // kelvin
  bool operator==(const LightState&) const = default;
};

class Litra : public Model {
 public:
  static std::shared_ptr<Litra> glow(std::string serial = "EMULITRA0001");  // 0xC900
  static std::shared_ptr<Litra> beam(std::string serial = "EMULITRA0002");  // 0xC901

  Litra(std::uint16_t product_id, std::string name, std::string serial);

  [[nodiscard]] NodeDescription describe() const override;
  [[nodiscard]] LightState state() const;
  // Commands applied, in order, as (command byte, a, b).
  [[nodiscard]] std::vector<std::array<std::uint8_t, 3>> commands() const;
  // Set commands are answered with an echo of the report (the default).
  void set_echo(bool echo);

 protected:
  void answer(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) override;

 private:
  mutable std::mutex mutex_;
  std::uint16_t product_id_;
  std::string name_;
  std::string serial_;
  LightState state_;
  std::vector<std::array<std::uint8_t, 3>> commands_;
  bool echo_ = true;
};

}  // namespace quillfen::kit::emulator
