/*
 * Checks how button names become BindingButton values and how those are labelled.
 * BindingButton::parse accepts a named key, a key alias or `control:` with a hexadecimal id; an
 * alias yields the same value as its id, so equality, order and label do not depend on which
 * spelling was used.
 */
#include "core/binding/button.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using quillfen::core::binding::BindingButton;
using quillfen::core::binding::key_aliases;
using quillfen::core::binding::named_button_keys;
using quillfen::core::binding::unknown_button_message;
using Form = BindingButton::Form;

TEST(BindingButton, NamedKeysParseAndLabel) {
  // Entry i belongs to named_button_keys[i] and to Form value i, so the three lists must keep one
  // order.
  const std::string_view labels[] = {"Left Click",     "Right Click",      "Middle Click",   "Back",
                                     "Forward",        "DPI Toggle",       "Thumb Wheel",    "Thumb Wheel Up",
                                     "Thumb Wheel Down", "Gesture Button", "Haptic Panel",   "Tilt Left",
                                     "Tilt Right"};
  for (std::size_t i = 0; i < named_button_keys.size(); ++i) {
    const auto b = BindingButton::parse(named_button_keys[i]);
    ASSERT_TRUE(b) << named_button_keys[i];
    EXPECT_EQ(b->form(), static_cast<Form>(i));
    EXPECT_FALSE(b->cid());
    EXPECT_EQ(b->label(), labels[i]);
    EXPECT_EQ(fmt::format("{}", *b), labels[i]);
  }
}

TEST(BindingButton, ControlKeysParse) {
  // Digits may be in either case and padded with zeros: 0x000000c3 is still 0xC3. The limit is on
  // the value, not the length.
  const std::pair<std::string_view, std::uint16_t> cases[] = {
      {"control:0x00c3", 0xC3}, {"control:0xC3", 0xC3},   {"control:0x000000c3", 0xC3},
      {"control:0xFFFF", 0xFFFF}, {"control:0x0", 0},     {"control:0x0a", 10},
      {"control:0xaBc", 0xABC},
  };
  for (const auto& [text, cid] : cases) {
    const auto b = BindingButton::parse(text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*b, BindingButton::control(cid)) << text;
  }
}

TEST(BindingButton, RejectsAndGivesTheTextBack) {
  // The prefix must match exactly, and spaces, signs and decimal ids are refused. The padded
  // 0x00000000010000 is 0x10000, one above the largest 16-bit id.
  for (const std::string_view text :
       {"back", "BACK", " Back", "Back ", "control:195", "control:0XC3", "control:0x", "control:0x c3", "control:",
        "Control:0xc3", "control:0x10000", "control:0x-1", "control:+0x1", "control:0xg", "keycalculator", "",
        "KeyCalculator ", "control:0x00000000010000"}) {
    const auto b = BindingButton::parse(text);
    ASSERT_FALSE(b) << text;
    // The error is the input unchanged, in the form unknown_button_message takes.
    EXPECT_EQ(b.error(), text);
  }
  EXPECT_EQ(unknown_button_message("Foo"), "unknown button `Foo`");
}

TEST(BindingButton, AliasesAreControlIds) {
  std::set<std::string_view> names;
  std::set<std::uint16_t> cids;
  for (const auto& row : key_aliases) {
    names.insert(row.name);
    cids.insert(row.cid);
    const auto b = BindingButton::parse(row.name);
    ASSERT_TRUE(b) << row.name;
    EXPECT_EQ(*b, BindingButton::control(row.cid)) << row.name;
    EXPECT_EQ(b->label(), row.label);
    // However the id is written, the alias label is shown.
    EXPECT_EQ(BindingButton::parse(fmt::format("control:0x{:X}", row.cid))->label(), row.label);
  }
  // A repeated name or id would leave its set smaller than the table.
  EXPECT_EQ(names.size(), key_aliases.size());
  EXPECT_EQ(cids.size(), key_aliases.size());
  EXPECT_EQ(key_aliases.front().name, "KeyBrightnessDown");
  EXPECT_EQ(key_aliases.back().name, "KeyStar");
  EXPECT_EQ(BindingButton::parse("KeyCalculator")->label(), "Calculator Key");
  EXPECT_EQ(BindingButton::parse("KeyPlayPauseTrack")->label(), "Play/Pause Key (track)");
  // This pins the row at index 20, so a row inserted before it breaks the check.
  EXPECT_EQ(key_aliases[20].localisation_key, "keyboard.calculator_key");
}

TEST(BindingButton, OtherControlsLabelByHexId) {
  // An id without an alias is shown with four lower-case hex digits, so 7 becomes 0x0007.
  EXPECT_EQ(BindingButton::control(0x1234).label(), "Control 0x1234");
  EXPECT_EQ(BindingButton::control(7).label(), "Control 0x0007");
  EXPECT_EQ(BindingButton::control(0x52).label(), "Control 0x0052");
  EXPECT_EQ(BindingButton::control(0xC3A0).label(), "Control 0xc3a0");
}

TEST(BindingButton, OrdersByFormThenControlId) {
  // Form decides first, then the id as a number, so 9 sorts before 10.
  const BindingButton ordered[] = {Form::LeftClick, Form::Back, Form::WheelTiltRight, BindingButton::control(0),
                                   BindingButton::control(9), BindingButton::control(10),
                                   BindingButton::control(0xFFFF)};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) EXPECT_LT(ordered[i], ordered[i + 1]) << i;
  EXPECT_EQ(*BindingButton::parse("KeyCalculator"), *BindingButton::parse("control:0x0a"));
}

}  // namespace
