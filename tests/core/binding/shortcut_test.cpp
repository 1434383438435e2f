/*
 * Tests two separate parsers for text such as "ctrl+k". parse_key_chord takes its pieces in any
 * order and returns a modifier bit mask with a key usage number, while parse_keyboard_shortcut
 * wants the key last and returns a key code with four modifier flags. They accept different keys
 * and modifiers, and they report errors in different forms: the first through an error value
 * turned into text by to_string, the second as the text itself. Each parser has tables of accepted
 * and rejected input with exact results, and the last test fixes the sort order of shortcuts.
 */
#include "core/binding/shortcut.hpp"

#include <gtest/gtest.h>

#include "core/binding/keyboard_shortcut.hpp"

namespace {

using quillfen::core::binding::KeyboardShortcut;
using quillfen::core::binding::parse_keyboard_shortcut;
using quillfen::core::binding::shortcut::KeyChord;
using quillfen::core::binding::shortcut::parse_key_chord;

// The modifier mask is the sum of Cmd 0x01, Shift 0x02, Ctrl 0x04, Alt 0x08 and Super 0x10.
struct ChordCase {
  std::string_view text;
  std::uint8_t modifiers;
  std::uint8_t usage;
};

// Case, piece order and surrounding blanks do not matter, and repeated or synonymous modifiers set
// the same bit once: "command+shift+alt+option+a" gives 1 + 2 + 8 = 0x0B. Digit 0 comes after 9,
// not before 1. Function keys form two runs, so f05 is 0x3A + 4 = 0x3E, but F13 starts again at
// 0x68.
TEST(KeyChord, ParsesChordTexts) {
  const ChordCase cases[] = {
      {"Ctrl+Shift+K", 0x06, 0x0E},
      {"k+ctrl", 0x04, 0x0E},
      {"CTRL+K", 0x04, 0x0E},
      {"ctrl + k", 0x04, 0x0E},
      {"  ctrl+k\t", 0x04, 0x0E},
      {"cmd+q", 0x01, 0x14},
      {"command+shift+alt+option+a", 0x0B, 0x04},
      {"win+l", 0x10, 0x0F},
      {"meta+l", 0x10, 0x0F},
      {"super+L", 0x10, 0x0F},
      {"control+c", 0x04, 0x06},
      {"ctrl+ctrl+c", 0x04, 0x06},
      {"z", 0x00, 0x1D},
      {"1", 0x00, 0x1E},
      {"9", 0x00, 0x26},
      {"0", 0x00, 0x27},
      {"Enter", 0x00, 0x28},
      {"return", 0x00, 0x28},
      {"esc", 0x00, 0x29},
      {"Escape", 0x00, 0x29},
      {"backspace", 0x00, 0x2A},
      {"tab", 0x00, 0x2B},
      {"space", 0x00, 0x2C},
      {"-", 0x00, 0x2D},
      {"=", 0x00, 0x2E},
      {"[", 0x00, 0x2F},
      {"]", 0x00, 0x30},
      {"\\", 0x00, 0x31},
      {";", 0x00, 0x33},
      {"'", 0x00, 0x34},
      {"`", 0x00, 0x35},
      {",", 0x00, 0x36},
      {".", 0x00, 0x37},
      {"/", 0x00, 0x38},
      {"f", 0x00, 0x09},
      {"F1", 0x00, 0x3A},
      {"f05", 0x00, 0x3E},
      {"f12", 0x00, 0x45},
      {"F13", 0x00, 0x68},
      {"F20", 0x00, 0x6F},
      {"home", 0x00, 0x4A},
      {"PageUp", 0x00, 0x4B},
      {"page-up", 0x00, 0x4B},
      {"delete", 0x00, 0x4C},
      {"end", 0x00, 0x4D},
      {"pagedown", 0x00, 0x4E},
      {"Page-Down", 0x00, 0x4E},
      {"right", 0x00, 0x4F},
      {"left", 0x00, 0x50},
      {"down", 0x00, 0x51},
      {"up", 0x00, 0x52},
      {"alt+left", 0x08, 0x50},
  };
  for (const auto& c : cases) {
    const auto r = parse_key_chord(c.text);
    // Stops the test before the dereference below, which needs a parsed value.
    ASSERT_TRUE(r) << c.text << ": " << to_string(r.error());
    EXPECT_EQ(*r, (KeyChord{c.modifiers, c.usage})) << c.text;
  }
}

// Text that is blank, including the wide space U+3000, counts as empty. Unknown pieces are quoted
// in their original case and without outer blanks, as with Insert, but a piece made of one space
// is quoted as that space. Splitting "+" gives empty pieces, which are reported as unsupported
// tokens and not as an empty shortcut.
TEST(KeyChord, RejectsWithUserFacingTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "keyboard shortcut must not be empty"},
      {" \t\u3000", "keyboard shortcut must not be empty"},
      {"ctrl+shift", "keyboard shortcut must contain a key"},
      {"a+b", "keyboard shortcut must contain exactly one key"},
      // The key comes first, so the unknown piece counts as a second key.
      {"k+hyper", "keyboard shortcut must contain exactly one key"},
      {"hyper+k", "unsupported shortcut token: hyper"},
      {"ctrl++k", "unsupported shortcut token: "},
      {"ctrl+", "unsupported shortcut token: "},
      {"+", "unsupported shortcut token: "},
      {"ctrl+ +k", "unsupported shortcut token:  "},
      {"f21", "unsupported shortcut token: f21"},
      {"F0", "unsupported shortcut token: F0"},
      {"f256", "unsupported shortcut token: f256"},
      {"ctrl+ Insert ", "unsupported shortcut token: Insert"},
      {"*", "unsupported shortcut token: *"},
      {"ctrl+\xC3\xA9", "unsupported shortcut token: \xC3\xA9"},
  };
  for (const auto& [text, message] : cases) {
    const auto r = parse_key_chord(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(to_string(r.error()), message) << text;
  }
}

TEST(KeyboardShortcut, ParsesModifiersAndKeys) {
  struct Case {
    std::string_view text;
    // The values in the rows below follow this type's field order: key code, shift, control, alt,
    // command. So "control+option+f19" sets the two middle flags.
    KeyboardShortcut expected;
  };
  const Case cases[] = {
      {"cmd+f1", {122, false, false, false, true}},
      {"Command + F1", {122, false, false, false, true}},
      {"CMD+F1", {122, false, false, false, true}},
      {"f1", {122, false, false, false, false}},
      {"esc", {53, false, false, false, false}},
      {"ctrl+alt+shift+cmd+esc", {53, true, true, true, true}},
      {"control+option+f19", {80, false, true, true, false}},
      {"cmd+cmd+f2", {120, false, false, false, true}},
      {"shift+F17", {64, true, false, false, false}},
  };
  for (const auto& c : cases) {
    const auto r = parse_keyboard_shortcut(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// The codes follow no sequence (f1 is 122, f2 is 120), so each of the 20 keys is listed and none
// is computed.
TEST(KeyboardShortcut, KeyTableCoversEscapeAndF1ToF19) {
  const std::pair<std::string_view, std::uint16_t> keys[] = {
      {"esc", 53},  {"f1", 122},  {"f2", 120},  {"f3", 99},   {"f4", 118},  {"f5", 96},  {"f6", 97},
      {"f7", 98},   {"f8", 100},  {"f9", 101},  {"f10", 109}, {"f11", 103}, {"f12", 111}, {"f13", 105},
      {"f14", 107}, {"f15", 113}, {"f16", 106}, {"f17", 64},  {"f18", 79},  {"f19", 80},
  };
  for (const auto& [name, code] : keys) {
    const auto r = parse_keyboard_shortcut(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->key_code, code) << name;
  }
}

// The whole text is checked for blank pieces before names are looked up. After that, each piece
// but the last must be a modifier, so "f1+cmd" complains about f1. Names are quoted in lower case
// here, unlike in the chord parser, and super is not accepted.
TEST(KeyboardShortcut, RejectsWithItsOwnTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"f1+cmd", "unknown modifier 'f1'"},
      {"cmd+f20", "unknown key 'f20'"},
      {"Cmd+F20", "unknown key 'f20'"},
      {"cmd+a", "unknown key 'a'"},
      {"super+f1", "unknown modifier 'super'"},
      {"Hyper+F1", "unknown modifier 'hyper'"},
      {"cmd+", "empty segment"},
      {"", "empty segment"},
      {"cmd++f1", "empty segment"},
      // The empty piece is found before foo is interpreted.
      {"foo++f1", "empty segment"},
      {"cmd+ +f1", "empty segment"},
  };
  for (const auto& [text, message] : cases) {
    const auto r = parse_keyboard_shortcut(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

// The key code decides first, so f17 (64) sorts before f1 (122). Within f1, shift weighs most and
// command least, with unset before set: plain, cmd, alt, ctrl, shift.
TEST(KeyboardShortcut, OrdersByKeyCodeThenShiftControlAltCommand) {
  std::vector<KeyboardShortcut> v;
  for (const auto* t : {"shift+f1", "cmd+f1", "f1", "esc", "ctrl+f1", "alt+f1", "f17"}) v.push_back(*parse_keyboard_shortcut(t));
  std::sort(v.begin(), v.end());
  std::vector<KeyboardShortcut> expected;
  for (const auto* t : {"esc", "f17", "f1", "cmd+f1", "alt+f1", "ctrl+f1", "shift+f1"}) {
    expected.push_back(*parse_keyboard_shortcut(t));
  }
  EXPECT_EQ(v, expected);
}

}  // namespace
