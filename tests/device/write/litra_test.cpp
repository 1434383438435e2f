/*
 * Checks the bytes that encode_command produces for power, brightness and temperature commands,
 * and the error it gives for values it refuses. Both tests are tables run through that one
 * function: a good command is compared with a whole report, a bad one with an error holding the
 * field name and the refused value. No device is opened.
 */
#include "device/write/litra.hpp"

#include <gtest/gtest.h>

namespace quillfen::device::write::litra {
namespace {

using C = LitraCommand;

// Bytes after the sixth stay zero, so comparing whole reports also catches stray data in the tail.
LitraReport bytes(std::uint8_t code, std::uint8_t first, std::uint8_t second) {
  LitraReport r{};
  r[0] = 0x11;
  r[1] = 0xFF;
  r[2] = 0x04;
  r[3] = code;
  r[4] = first;
  r[5] = second;
  return r;
}

TEST(LitraEncode, Reports) {
  struct Case {
    const char* name;
    LitraCommand command;
    LitraReport expected;
  };
  // Percent maps linearly onto native 20 to 250, rounded to nearest: 1 gives 22.3, sent as 22, and
  // 99 gives 247.7, sent as 248. Kelvin goes out high byte first, so 2700 is 0A 8C.
  const Case cases[] = {
      {"power on", {C::Power{true}}, bytes(0x1C, 0x01, 0x00)},
      {"power off", {C::Power{false}}, bytes(0x1C, 0x00, 0x00)},
      {"percent 0", {C::BrightnessPercent{0}}, bytes(0x4C, 0x00, 0x14)},
      {"percent 1", {C::BrightnessPercent{1}}, bytes(0x4C, 0x00, 22)},
      {"percent 50", {C::BrightnessPercent{50}}, bytes(0x4C, 0x00, 135)},
      {"percent 99", {C::BrightnessPercent{99}}, bytes(0x4C, 0x00, 248)},
      {"percent 100", {C::BrightnessPercent{100}}, bytes(0x4C, 0x00, 0xFA)},
      {"kelvin 2700", {C::TemperatureKelvin{2700}}, bytes(0x9C, 0x0A, 0x8C)},
      {"kelvin 6500", {C::TemperatureKelvin{6500}}, bytes(0x9C, 0x19, 0x64)},
      {"native 20", {C::BrightnessNative{20}}, bytes(0x4C, 0x00, 20)},
      {"native 250", {C::BrightnessNative{250}}, bytes(0x4C, 0x00, 250)},
  };
  for (const auto& c : cases) {
    auto got = encode_command(c.command);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(LitraEncode, RejectsValuesOutsideTheirRange) {
  struct Case {
    LitraCommand command;
    LitraValueError expected;
  };
  // 2750 lies between the accepted 2700 and 6500 yet is refused too, so being within the limits is
  // not enough.
  const Case cases[] = {
      {{C::BrightnessPercent{101}}, {"brightness_percent", 101}},
      {{C::TemperatureKelvin{2600}}, {"temperature_kelvin", 2600}},
      {{C::TemperatureKelvin{2750}}, {"temperature_kelvin", 2750}},
      {{C::TemperatureKelvin{6600}}, {"temperature_kelvin", 6600}},
      {{C::BrightnessNative{19}}, {"brightness_native", 19}},
      {{C::BrightnessNative{251}}, {"brightness_native", 251}},
  };
  for (const auto& c : cases) {
    auto got = encode_command(c.command);
    ASSERT_FALSE(got.has_value()) << c.expected.field << " " << c.expected.value;
    EXPECT_EQ(got.error(), c.expected);
  }
}

}  // namespace
}  // namespace quillfen::device::write::litra
