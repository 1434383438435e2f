/*
 * Pins down the probe cache from its JSON text to its file on disk. The first group drives to_json
 * and from_json directly: exact output, round trips, and long tables of texts the parser must
 * refuse or accept. The second group saves and loads through the file store in a temporary
 * directory and checks modes, symlinks, failures and leftovers. The last test ends a child process
 * at chosen steps of a save and loads what it left behind. One helper entry with awkward values
 * feeds both groups.
 */
#include "hid/probe_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hid/probe_cache_detail.hpp"
#include "kit/child.hpp"
#include "kit/fs.hpp"
#include "log/capture.hpp"

namespace quillfen::hid::probe_cache {
namespace {

using core::config::Capabilities;
using core::config::DeviceModelInfo;

namespace fs = std::filesystem;
using core::config::DeviceKind;

// An entry meant to expose mistakes: texts with quotes, a backslash, a tab, non-ASCII letters and
// a control character, 65535 as the top 16-bit value, and an unset index between two set ones.
// From the second capability on, the flags alternate, so two swapped neighbours would show up. One
// incomplete flag is set and the other left at its default for the same reason.
PersistedEntry full_entry() {
  PersistedEntry e;
  e.key.bolt.unit_id = {0x12, 0x34, 0x56, 0x78};
  e.probe.battery = BatteryInfo{55, BatteryLevel::Good, ChargingStatus::ChargingSlow};
  DeviceModelInfo m;
  m.entity_count = 3;
  m.serial_number = "SN\"\\\t é";
  m.unit_id = {1, 2, 3, 4};
  m.transports = {true, false, true, false};
  m.model_ids = {0xB034, 0, 65535};
  m.extended_model_id = 7;
  e.probe.model_info = m;
  e.probe.kind = DeviceKind::Trackball;
  e.probe.marketing_name = "MX \"Master\"\\ 3S\tSchwarzé\x01";
  e.probe.capabilities = Capabilities{true, true, false, true, false, true, false, true, false, true};
  e.probe.identity_incomplete = true;
  e.battery = BatterySource{BatterySource::Kind::Adc, 9};
  e.events = EventFeatureIndices{4, std::nullopt, 9};
  return e;
}

TEST(ProbeCacheJson, EmptySnapshotIsCompact) {
  // A default snapshot carries version 4, and the text has no blanks or line end, which gives
  // exactly 26 bytes.
  auto text = to_json(ProbeCacheSnapshot{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":4,"entries":[]})");
  EXPECT_EQ(text->size(), 26u);
}

TEST(ProbeCacheJson, WritesEveryFieldInOrderWithNulls) {
  ProbeCacheSnapshot snap;
  // Fields left unset must be written as null and not left out. The two battery fields differ: the
  // one in the probe is a reading, here null, and the one in the entry is a source with its index,
  // here Unified with 6.
  PersistedEntry e;
  e.key.bolt.unit_id = {1, 2, 3, 255};
  e.battery = BatterySource{BatterySource::Kind::Unified, 6};
  snap.entries.push_back(e);
  auto text = to_json(snap);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"version":4,"entries":[{"key":{"Bolt":{"unit_id":[1,2,3,255]}},"probe":{"battery":null,)"
            R"("model_info":null,"kind":null,"marketing_name":null,"capabilities":null,"identity_incomplete":false,)"
            R"("capabilities_incomplete":false},"battery":{"Unified":6},"events":{"wireless_status":null,)"
            R"("unified_battery":null,"adc_measurement":null}}]})");
}

TEST(ProbeCacheJson, EscapesTexts) {
  ProbeCacheSnapshot snap;
  auto e = full_entry();
  e.probe.marketing_name = std::string("a\"b\\c\b\f\n\r\t\x1f\x7f é");
  snap.entries.push_back(e);
  auto text = to_json(snap);
  ASSERT_TRUE(text);
  // The \x7f stands in an ordinary literal between two raw ones, because a raw literal would keep
  // the backslash as text.
  EXPECT_NE(text->find(R"("marketing_name":"a\"b\\c\b\f\n\r\t\u001f)" "\x7f" R"( é")"), std::string::npos) << *text;
}

TEST(ProbeCacheJson, RoundTripIsEqualAndStable) {
  ProbeCacheSnapshot snap;
  // A version other than the current one must come through unchanged: from_json reports it and
  // does not refuse it.
  snap.version = 3;
  snap.entries.push_back(full_entry());
  auto second = full_entry();
  second.key.bolt.unit_id = {9, 9, 9, 9};
  // The second entry drops what the first one sets, so present and absent values are both carried
  // through the round trip.
  second.battery.reset();
  second.probe = ProbedFeatures{};
  snap.entries.push_back(second);
  auto text = to_json(snap);
  ASSERT_TRUE(text);
  auto back = from_json(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snap);
  // Writing the parsed snapshot again gives the same bytes, so repeated load and save does not
  // alter the file.
  EXPECT_EQ(to_json(*back).value(), *text);
}

TEST(ProbeCacheJson, InvalidUtf8FailsTheSave) {
  ProbeCacheSnapshot snap;
  auto e = full_entry();
  // The byte 0xff cannot occur in UTF-8. The save fails as a whole and does not replace the byte
  // or drop the entry.
  e.probe.marketing_name = std::string("bad\xff");
  snap.entries.push_back(e);
  EXPECT_FALSE(to_json(snap));
}

// An entry with `probe` replaced, and the other fields minimal.
std::string with_probe(std::string_view probe, std::string_view battery = "null", std::string_view events = "{}") {
  // Doubled braces are literal ones for fmt; the three single pairs take raw JSON. The arguments
  // are inserted unchecked, so a test can pass an array or a broken value. An empty events object
  // is enough because its indices may be missing.
  return fmt::format(R"({{"version":4,"entries":[{{"key":{{"Bolt":{{"unit_id":[1,2,3,4]}}}},"probe":{},)"
                     R"("battery":{},"events":{}}}]}})",
                     probe, battery, events);
}
// These two flags are the required part of a probe object; the other probe fields may be missing.
constexpr std::string_view kFlags = R"("identity_incomplete":false,"capabilities_incomplete":false)";
// The extra text goes before the flags, so it must end with its own comma: "kind":"Mouse", becomes
// {"kind":"Mouse","identity_incomplete":false,"capabilities_incomplete":false}.
std::string probe_with(std::string_view extra) { return fmt::format("{{{}{}}}", extra, kFlags); }

struct RefusalCase {
  std::string name;
  std::string text;
};

TEST(ProbeCacheJson, RefusesWhatTheFormatRefuses) {
  // Valid by itself, with a closing brace and a comma at the end. The unknown-key case cuts those
  // two characters off, adds its key and closes the object again, so the extra key is the sole
  // reason for the refusal.
  const std::string caps4 = R"("capabilities":{"buttons":true,"pointer":true,"lighting":false,"scroll_inversion":false},)";
  const std::vector<RefusalCase> cases{
      {"empty", ""},
      {"blanks", " \n\t "},
      {"empty object", "{}"},
      {"missing entries", R"({"version":4})"},
      {"trailing garbage", R"({"version":4,"entries":[]}x)"},
      {"leading BOM", "\xEF\xBB\xBF" R"({"version":4,"entries":[]})"},
      {"duplicate key", R"({"version":4,"version":4,"entries":[]})"},
      {"deep value under a skipped key", R"({"version":4,"entries":[],"x":)" + std::string(100, '[') + std::string(100, ']') + "}"},
      {"negative zero", R"({"version":-0,"entries":[]})"},
      {"negative", R"({"version":-1,"entries":[]})"},
      {"fraction", R"({"version":4.0,"entries":[]})"},
      {"exponent", R"({"version":4e0,"entries":[]})"},
      {"past 64 bits", R"({"version":18446744073709551616,"entries":[]})"},
      {"past 32 bits", R"({"version":4294967296,"entries":[]})"},
      {"string number", R"({"version":"4","entries":[]})"},
      {"bare Bolt", R"({"version":4,"entries":[{"key":"Bolt","probe":)" + probe_with("") + R"(,"events":{}}]})"},
      {"other variant", R"({"version":4,"entries":[{"key":{"Unifying":{"unit_id":[1,2,3,4]}},"probe":)" +
                            probe_with("") + R"(,"events":{}}]})"},
      {"unit id of 3", R"({"version":4,"entries":[{"key":{"Bolt":{"unit_id":[1,2,3]}},"probe":)" + probe_with("") +
                           R"(,"events":{}}]})"},
      {"unit id of 5", R"({"version":4,"entries":[{"key":{"Bolt":{"unit_id":[1,2,3,4,5]}},"probe":)" +
                           probe_with("") + R"(,"events":{}}]})"},
      {"unit id byte 256", R"({"version":4,"entries":[{"key":{"Bolt":{"unit_id":[1,2,3,256]}},"probe":)" +
                               probe_with("") + R"(,"events":{}}]})"},
      {"missing flag", with_probe(R"({"identity_incomplete":false})")},
      {"null flag", with_probe(R"({"identity_incomplete":null,"capabilities_incomplete":false})")},
      {"bare battery source", with_probe(probe_with(""), R"("Legacy")")},
      {"battery source of two keys", with_probe(probe_with(""), R"({"Legacy":1,"Adc":2})")},
      {"capabilities without lighting",
       with_probe(probe_with(R"("capabilities":{"buttons":true,"pointer":true,"scroll_inversion":false},)"))},
      {"unknown key in capabilities",
       with_probe(probe_with(caps4.substr(0, caps4.size() - 2) + R"(,"extra":true},)"))},
      {"unknown key in transports",
       with_probe(probe_with(R"("model_info":{"entity_count":1,"unit_id":[1,2,3,4],"transports":{"usb":true,)"
                             R"("equad":true,"btle":true,"bluetooth":true,"x":1},"model_ids":[1,2,3],)"
                             R"("extended_model_id":0},)"))},
      {"unknown key in model info",
       with_probe(probe_with(R"("model_info":{"entity_count":1,"unit_id":[1,2,3,4],"transports":[true,true,true,true],)"
                             R"("model_ids":[1,2,3],"extended_model_id":0,"x":null},)"))},
      {"model ids of 4",
       with_probe(probe_with(R"("model_info":{"entity_count":1,"unit_id":[1,2,3,4],"transports":[true,true,true,true],)"
                             R"("model_ids":[1,2,3,4],"extended_model_id":0},)"))},
      {"kind in the wrong case", with_probe(probe_with(R"("kind":"Mouse",)"))},
      {"unknown kind", with_probe(probe_with(R"("kind":"blender",)"))},
      {"kind object with a value", with_probe(probe_with(R"("kind":{"mouse":1},)"))},
      {"percentage past a byte",
       with_probe(probe_with(R"("battery":{"percentage":256,"level":"good","status":"full"},)"))},
      {"name not UTF-8", with_probe(probe_with(R"("marketing_name":"\udc00",)"))},
      {"name raw bad byte", with_probe(probe_with("\"marketing_name\":\"\xff\","))},
      {"array form too short", with_probe("[null,null,null,null,null,false]")},
      {"array form too long", with_probe("[null,null,null,null,null,false,false,1]")},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop going, so one run names all the texts that were wrongly accepted.
    EXPECT_FALSE(from_json(c.text)) << c.name << ": " << c.text;
  }
}

TEST(ProbeCacheJson, AcceptsTheAlternativeForms) {
  struct Case {
    std::string name;
    std::string text;
    // Gets the one entry of the parsed snapshot and checks the values that the alternative form
    // was meant to give.
    std::function<void(const PersistedEntry&)> check;
  };
  const std::vector<Case> cases{
      {"unknown keys skipped in probe, events, Bolt, battery info and entry",
       R"({"version":4,"x":[1.5,-0],"entries":[{"key":{"Bolt":{"unit_id":[1,2,3,4],"y":{}}},"z":1,)"
       R"("probe":{"q":-3,"battery":{"percentage":200,"level":"low","status":"error","w":0},)" +
           std::string(kFlags) + R"(},"events":{"wireless_status":5,"other":1e9}}]})",
       [](const PersistedEntry& e) {
         // A percentage of 200 is accepted: the parser checks that it fits a byte, not that it is
         // at most 100.
         EXPECT_EQ(e.probe.battery, (BatteryInfo{200, BatteryLevel::Low, ChargingStatus::Error}));
         EXPECT_EQ(e.events.wireless_status, 5);
         EXPECT_FALSE(e.battery);
       }},
      {"Legacy battery source object", with_probe(probe_with(""), R"({"Legacy":2})"),
       [](const PersistedEntry& e) { EXPECT_EQ(e.battery, (BatterySource{BatterySource::Kind::Legacy, 2})); }},
      {"missing battery source key",
       R"({"version":4,"entries":[{"key":{"Bolt":{"unit_id":[1,2,3,4]}},"probe":)" + probe_with("") +
           R"(,"events":{}}]})",
       [](const PersistedEntry& e) { EXPECT_FALSE(e.battery); }},
      {"four capability flags",
       with_probe(probe_with(
           R"("capabilities":{"buttons":true,"pointer":false,"lighting":true,"scroll_inversion":false},)")),
       [](const PersistedEntry& e) {
         // The text names four flags and the remaining ones take their defaults. Leaving out one
         // of these four, such as lighting, is refused above.
         EXPECT_EQ(e.probe.capabilities, (Capabilities{true, false, true, false}));
       }},
      {"records as arrays, enum objects, Bolt array",
       R"({"version":4,"entries":[[{"Bolt":[[9,8,7,6]]},)"
       R"([[10,{"full":null},{"charging":null}],[2,"S",[1,2,3,4],[true,false,false,true],[5,6,7],8],)"
       R"({"mouse":null},"N",[true,true,false,false,true],true,false],{"Voltage":3},[1,2,null]]]})",
       [](const PersistedEntry& e) {
         // Two brackets are needed here: the outer array is the Bolt record, the inner one its
         // single field.
         EXPECT_EQ(e.key.bolt.unit_id, (std::array<std::uint8_t, 4>{9, 8, 7, 6}));
         EXPECT_EQ(e.probe.battery, (BatteryInfo{10, BatteryLevel::Full, ChargingStatus::Charging}));
         ASSERT_TRUE(e.probe.model_info);
         EXPECT_EQ(e.probe.model_info->serial_number, "S");
         // The array is [true,false,false,true] and bluetooth is the fourth transport, so this
         // also checks the order of positions.
         EXPECT_TRUE(e.probe.model_info->transports.bluetooth);
         EXPECT_EQ(e.probe.kind, DeviceKind::Mouse);
         // Five flags in array form are accepted too, and the rest again stay at their defaults.
         EXPECT_EQ(e.probe.capabilities, (Capabilities{true, true, false, false, true}));
         EXPECT_TRUE(e.probe.identity_incomplete);
         EXPECT_EQ(e.battery, (BatterySource{BatterySource::Kind::Voltage, 3}));
         EXPECT_EQ(e.events, (EventFeatureIndices{1, 2, std::nullopt}));
       }},
      {"escaped name", with_probe(probe_with(R"("marketing_name":"\u00e9\"\t\ud83d\ude00",)")),
       [](const PersistedEntry& e) { EXPECT_EQ(e.probe.marketing_name, "é\"\t\xF0\x9F\x98\x80"); }},
  };
  for (const auto& c : cases) {
    auto snap = from_json(c.text);
    ASSERT_TRUE(snap) << c.name << ": " << snap.error();
    // Must stop the test on failure, since the check below takes the first entry.
    ASSERT_EQ(snap->entries.size(), 1u) << c.name;
    c.check(snap->entries[0]);
  }
}

// Gives each test a store whose file and parent directories do not exist yet, so a test that needs
// them creates them or saves first. Members are built in declaration order: the path needs the
// directory, and the store needs the path.
class ProbeCacheFile : public ::testing::Test {
 protected:
  kit::TempDir dir;
  std::string path = dir / "data/quillfen/probe-cache.json";
  FileProbeCacheStore store{path};

  // The order of the names is whatever the file system gives, so compare the result directly only
  // when one name is expected.
  std::vector<std::string> names_in(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(ProbeCacheFile, MissingFileLoadsEmptyAndSilently) {
  log::ScopedCapture capture;
  // No file is the normal first start, so it must not log anything, unlike a file that cannot be
  // parsed.
  EXPECT_EQ(store.load(), ProbeCacheSnapshot{});
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(ProbeCacheFile, CorruptFileWarnsAndStays) {
  fs::create_directories(fs::path(path).parent_path());
  // The text breaks off inside the object, as a half-written file would.
  kit::write_file(path, "{\"version\":4", 0600);
  log::ScopedCapture capture;
  EXPECT_EQ(store.load(), ProbeCacheSnapshot{});
  auto events = capture.find("probe cache unreadable — starting cold", "quillfen_hid::probe_cache");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(log::to_text(*events[0].field("path")), "\"" + path + "\"");
  // The bad file stays as it was: a load reports it but does not delete or rewrite it.
  EXPECT_EQ(kit::read_file(path), "{\"version\":4");
}

TEST_F(ProbeCacheFile, SaveCreatesPrivateDirectoryAndLeavesNoTemporary) {
  ProbeCacheSnapshot snap;
  snap.entries.push_back(full_entry());
  ASSERT_TRUE(store.save(snap));
  EXPECT_EQ(store.load(), snap);
  const auto d = fs::path(path).parent_path();
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The save works through a temporary file in the same directory; after success the target must
  // be the only name there.
  EXPECT_EQ(names_in(d.string()), std::vector<std::string>{"probe-cache.json"});
  auto first = kit::read_file(path);
  // A second save replaces an existing file, a different path from the first one, and must give
  // the same bytes.
  ASSERT_TRUE(store.save(snap));
  EXPECT_EQ(kit::read_file(path), first);
}

TEST_F(ProbeCacheFile, SaveKeepsTheExistingMode) {
  fs::create_directories(fs::path(path).parent_path());
  // The mode given when a file is created can be cut down by the umask, so it is set again before
  // the save is tested.
  kit::write_file(path, "old", 0640);
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(store.save(ProbeCacheSnapshot{}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new file takes over the mode of the one it replaces; 0600 is for a target that did not
  // exist.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ProbeCacheFile, SymlinkAtTargetIsReplacedNotFollowed) {
  fs::create_directories(fs::path(path).parent_path());
  const std::string victim = dir / "victim";
  kit::write_file(victim, "keep", 0644);
  fs::create_symlink(victim, path);
  // A load never follows the link either.
  kit::write_file(victim, R"({"version":7,"entries":[]})", 0644);
  // The linked file says version 7, so 4 can come only from the default snapshot: the load treated
  // the link as unusable.
  EXPECT_EQ(store.load().version, 4u);
  ASSERT_TRUE(store.save(ProbeCacheSnapshot{}));
  // The rename puts a regular file in place of the link itself, which leaves the linked file's
  // text as it was.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(kit::read_file(victim), R"({"version":7,"entries":[]})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The linked file has mode 0644, so 0600 shows that the mode was not copied through the link.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProbeCacheFile, SaveFailsWithThePathWhenADirectoryIsInTheWay) {
  fs::create_directories(fs::path(path).parent_path());
  // A regular file takes the name that the save needs as a directory, so the parent cannot be
  // created.
  kit::write_file(dir / "data/quillfen/sub", "file", 0600);
  FileProbeCacheStore blocked(dir / "data/quillfen/sub/probe-cache.json");
  auto r = blocked.save(ProbeCacheSnapshot{});
  ASSERT_FALSE(r);
  // The text starts with the full target path, even though the obstacle is one level higher.
  EXPECT_TRUE(r.error().starts_with(dir / "data/quillfen/sub/probe-cache.json: ")) << r.error();
}

TEST_F(ProbeCacheFile, InvalidTextFailsBeforeTouchingTheDisk) {
  ProbeCacheSnapshot snap;
  auto e = full_entry();
  // 0xc3 opens a two-byte UTF-8 sequence that has no second byte here.
  e.probe.marketing_name = std::string("\xc3");
  snap.entries.push_back(e);
  EXPECT_FALSE(store.save(snap));
  // Not even the directory exists, so the text is built and checked before the first step on disk.
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

// A process that dies after any step of a save leaves a file that loads as
// the old snapshot or the new one.
TEST_F(ProbeCacheFile, KilledAtEachStepLeavesOldOrNew) {
  ProbeCacheSnapshot old_snap;
  old_snap.entries.push_back(full_entry());
  ProbeCacheSnapshot new_snap;
  new_snap.version = 4;
  // Forty entries with different unit ids make the new snapshot clearly unlike the old one and its
  // text long enough that a partly written file would not parse.
  for (int i = 0; i < 40; ++i) {
    auto e = full_entry();
    e.key.bolt.unit_id = {static_cast<std::uint8_t>(i), 0, 0, 1};
    new_snap.entries.push_back(e);
  }
  const std::vector<SaveStep> steps{SaveStep::Directory, SaveStep::TempCreated, SaveStep::ModeCopied,
                                    SaveStep::PartWritten, SaveStep::Written,   SaveStep::Flushed,
                                    SaveStep::Renamed,    SaveStep::DirectoryFlushed};
  for (bool had_old : {false, true}) {
    for (SaveStep step : steps) {
      // Each round starts from nothing, so a temporary file left by the previous child cannot
      // affect this one.
      fs::remove_all(dir / "data");
      if (had_old) {
        ASSERT_TRUE(store.save(old_snap));
      }
      // The hook is set inside the child, so the saves and loads of the test process run without
      // it.
      auto result = kit::run_in_child([&] {
        detail::set_save_step_hook_for_test([step](SaveStep s) {
          // _exit skips destructors, exit handlers and buffer flushing, so nothing gets tidied up,
          // much as with a killed process.
          if (s == step) ::_exit(7);
        });
        (void)store.save(new_snap);
        return 0;
      });
      ASSERT_TRUE(result.exited) << result.describe();
      // Code 7 proves that the step was reached. A save that skipped it would run to the end, and
      // the child would return 0.
      EXPECT_EQ(result.exit_code, 7) << result.describe();
      log::ScopedCapture capture;
      auto loaded = store.load();
      // A warning here would mean that a half-written text had reached the target name.
      EXPECT_EQ(capture.count("probe cache unreadable — starting cold"), 0u)
          << "step " << static_cast<int>(step);
      // The test does not say at which step the change becomes visible; it allows either result.
      // Without an earlier save the old state is a missing file, which loads as the default
      // snapshot.
      if (loaded != new_snap) {
        EXPECT_EQ(loaded, had_old ? old_snap : ProbeCacheSnapshot{}) << "step " << static_cast<int>(step);
      }
    }
  }
}

}  // namespace
}  // namespace quillfen::hid::probe_cache
