/*
 * Translates between the texts that name a button and the button value, and produces labels for
 * display. A button is either one of a fixed set of named forms or a control identified by a
 * 16-bit number. The alias table gives some of those numbers a name and a label: parsing searches
 * it by name, labelling searches it by number. An alias is only another spelling, since the parsed
 * button keeps the number and not the name.
 */
#include "core/binding/button.hpp"

#include "core/text.hpp"

namespace quillfen::core::binding {

// Both searches walk the rows in order and stop at the first match, so a repeated name or number
// would hide the later row. Rows are not sorted by number, which rules out a binary search. The
// two play/pause rows have different numbers, 0x00E5 and 0x0141, and so need different names and
// labels.
const std::array<KeyAlias, key_alias_count> key_aliases{{
    {"KeyBrightnessDown", "Brightness Down Key", "keyboard.brightness_down_key", 0x00C7},
    {"KeyBrightnessUp", "Brightness Up Key", "keyboard.brightness_up_key", 0x00C8},
    {"KeyBacklightDown", "Backlight Down Key", "keyboard.backlight_down_key", 0x00E2},
    {"KeyBacklightUp", "Backlight Up Key", "keyboard.backlight_up_key", 0x00E3},
    {"KeyMissionControl", "Mission Control Key", "keyboard.mission_control_key", 0x00E0},
    {"KeyLaunchpad", "Launchpad Key", "keyboard.launchpad_key", 0x00E1},
    {"KeyShowDesktop", "Show Desktop Key", "keyboard.show_desktop_key", 0x006E},
    {"KeySearch", "Search Key", "keyboard.search_key", 0x00D4},
    {"KeyDictation", "Dictation Key", "keyboard.dictation_key", 0x0103},
    {"KeyEmoji", "Emoji Key", "keyboard.emoji_key", 0x0108},
    {"KeyScreenCapture", "Screen Capture Key", "keyboard.screen_capture_key", 0x010A},
    {"KeyPrintScreen", "Print Screen Key", "keyboard.print_screen_key", 0x00BF},
    {"KeyMicMute", "Mic Mute Key", "keyboard.mic_mute_key", 0x011C},
    {"KeyPreviousTrack", "Previous Track Key", "keyboard.previous_track_key", 0x00E4},
    {"KeyPlayPause", "Play/Pause Key", "keyboard.play_pause_key", 0x00E5},
    {"KeyPlayPauseTrack", "Play/Pause Key (track)", "keyboard.play_pause_track_key", 0x0141},
    {"KeyNextTrack", "Next Track Key", "keyboard.next_track_key", 0x00E6},
    {"KeyMute", "Mute Key", "keyboard.mute_key", 0x00E7},
    {"KeyVolumeDown", "Volume Down Key", "keyboard.volume_down_key", 0x00E8},
    {"KeyVolumeUp", "Volume Up Key", "keyboard.volume_up_key", 0x00E9},
    {"KeyCalculator", "Calculator Key", "keyboard.calculator_key", 0x000A},
    {"KeyLock", "Lock Key", "keyboard.lock_key", 0x006F},
    {"KeyDoNotDisturb", "Do Not Disturb Key", "keyboard.do_not_disturb_key", 0x011D},
    {"KeyEmojiHeartEyes", "Heart-Eyes Emoji Key", "keyboard.emoji_heart_eyes_key", 0x0104},
    {"KeyEmojiCrying", "Crying Emoji Key", "keyboard.emoji_crying_key", 0x0105},
    {"KeyEmojiSmiley", "Smiley Emoji Key", "keyboard.emoji_smiley_key", 0x0106},
    {"KeyEmojiTears", "Tears-of-Joy Emoji Key", "keyboard.emoji_tears_key", 0x0107},
    {"KeyLookUp", "Look Up Key", "keyboard.look_up_key", 0x00EA},
    {"KeyAppSwitch", "App Switch Key", "keyboard.app_switch_key", 0x0100},
    {"KeyAppSwitchLaunchpad", "App Switch / Launchpad Key", "keyboard.app_switch_launchpad_key", 0x0109},
    {"KeyHome", "Home Key", "keyboard.home_key", 0x0118},
    {"KeyEnd", "End Key", "keyboard.end_key", 0x0119},
    {"KeyPageUp", "Page Up Key", "keyboard.page_up_key", 0x011A},
    {"KeyPageDown", "Page Down Key", "keyboard.page_down_key", 0x011B},
    {"KeyMultiPlatformAppSwitch", "App Switch Key (multiplatform)", "keyboard.multiplatform_app_switch_key", 0x00BA},
    {"KeyMultiPlatformHome", "Home Key (multiplatform)", "keyboard.multiplatform_home_key", 0x00BB},
    {"KeyMultiPlatformMenu", "Menu Key (multiplatform)", "keyboard.multiplatform_menu_key", 0x00BC},
    {"KeyMultiPlatformInsert", "Insert Key (multiplatform)", "keyboard.multiplatform_insert_key", 0x00BE},
    {"KeyLanguageSwitch", "Language Switch Key", "keyboard.language_switch_key", 0x00DD},
    {"KeyCircle", "Circle Key", "keyboard.circle_key", 0x01A3},
    {"KeyTriangle", "Triangle Key", "keyboard.triangle_key", 0x01A4},
    {"KeyDiamond", "Diamond Key", "keyboard.diamond_key", 0x01A5},
    {"KeyStar", "Star Key", "keyboard.star_key", 0x01A6},
}};

// The result points into the constant table and stays valid for the whole run; null means the
// number has no alias.
const KeyAlias* key_alias_for(Cid cid) noexcept {
  for (const auto& row : key_aliases) {
    if (row.cid == cid.value) return &row;
  }
  return nullptr;
}

namespace {

// Indexed by the numeric value of the form, so the order must follow BindingButton::Form. A
// missing label at the end would still compile and leave an empty string.
constexpr std::array<std::string_view, BindingButton::named_count> named_labels{
    "Left Click",  "Right Click",    "Middle Click",     "Back",           "Forward",
    "DPI Toggle",  "Thumb Wheel",    "Thumb Wheel Up",   "Thumb Wheel Down", "Gesture Button",
    "Haptic Panel", "Tilt Left",     "Tilt Right",
};

}  // namespace

// Tries the fixed names, then the numeric spelling, then the aliases, and hands back the offending
// text on failure.
std::expected<BindingButton, std::string> BindingButton::parse(std::string_view text) {
  for (std::size_t i = 0; i < named_button_keys.size(); ++i) {
    // The index becomes the form, so named_button_keys must keep the order of the enumerators.
    if (named_button_keys[i] == text) return BindingButton(static_cast<Form>(i));
  }
  constexpr std::string_view prefix = "control:0x";
  if (text.starts_with("control:")) {
    // Text beginning with "control:" is settled in this block and never reaches the aliases.
    // "control:0x" without digits is refused here, as the loop would otherwise accept it as
    // control 0.
    if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::unexpected(std::string(text));
    std::uint32_t value = 0;
    for (const char c : text.substr(prefix.size())) {
      const auto d = text::hex_digit(c);
      if (!d) return std::unexpected(std::string(text));
      value = value * 16 + *d;
      // Testing after each digit keeps the value at or below 0xFFFF before the next
      // multiplication, so it cannot exceed 0xFFFFF and long input cannot wrap round.
      // "control:0x00e7" gives 0, 0, 14, then 14 * 16 + 7 = 231. "control:0x10000" reaches 65536
      // at its fifth digit and is refused. Extra leading zeros do no harm, and the cast below
      // loses nothing.
      if (value > 0xFFFF) return std::unexpected(std::string(text));
    }
    return control(static_cast<std::uint16_t>(value));
  }
  for (const auto& row : key_aliases) {
    if (row.name == text) return control(row.cid);
  }
  return std::unexpected(std::string(text));
}

std::string BindingButton::label() const {
  if (!is_control()) return std::string(named_labels[static_cast<std::size_t>(form_)]);
  if (const auto* row = key_alias_for(cid_)) return std::string(row->label);
  // Pads to four lower-case digits, so control 0xC3, which has no alias, reads "Control 0x00c3".
  return fmt::format("Control 0x{:04x}", cid_.value);
}

// The button table reader uses this text for a key that does not parse.
std::string unknown_button_message(std::string_view name) {
  return fmt::format("unknown button `{}`", name);
}

}  // namespace quillfen::core::binding
