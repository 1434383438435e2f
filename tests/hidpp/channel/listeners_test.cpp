/*
 * Tests the listener map by what a report reaches, not by looking inside the map. Each listener
 * adds its name to a shared list when it is called, and the tests compare that list after every
 * notify_listeners. One test walks through tables of insertions, removals and releases, and the
 * other removes a listener while a report is being delivered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hidpp/channel/listeners.hpp"

namespace quillfen::hidpp::channel {
namespace {

HidppMessage listener_report() {
  const std::vector<std::uint8_t> bytes{0x10, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00};
  return HidppMessage::make(MessageKind::Short, bytes);
}

// Notes `name` in `heard` for each report it hears.
NotificationListener recording_listener(std::vector<std::string>& heard, std::string name) {
  // The name is copied into the listener but the list is held by reference, so the list must still
  // exist whenever a report goes out.
  return make_listener([&heard, name](const HidppMessage&, bool) { heard.push_back(name); });
}

// Each step changes the map, then one report goes out; what it reached, in
// any order, is compared.
TEST(ListenerMap, AReportReachesExactlyTheListenersHeldAtThatMoment) {
  struct Step {
    enum Kind { Insert, Remove, Release } kind;
    std::uint32_t id = 0;
    std::string name;
    std::vector<std::string> reached;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Each step lists who hears the report sent right after it. In SameIdReplaces, "a" hears the
  // first report; inserting "c" under the same id 1 leaves only "c" for the second.
  const std::vector<Case> cases{
      {"NoneYet", {{Step::Remove, 1, "", {}}}},
      {"InsertThenAnother", {{Step::Insert, 1, "a", {"a"}}, {Step::Insert, 2, "b", {"a", "b"}}}},
      {"RemovedHearsNoMore",
       {{Step::Insert, 1, "a", {"a"}}, {Step::Insert, 2, "b", {"a", "b"}}, {Step::Remove, 1, "", {"b"}}}},
      {"RemovingAnUnknownIdChangesNothing", {{Step::Insert, 1, "a", {"a"}}, {Step::Remove, 7, "", {"a"}}}},
      {"SameIdReplaces", {{Step::Insert, 1, "a", {"a"}}, {Step::Insert, 1, "c", {"c"}}}},
      {"LastRemoved", {{Step::Insert, 1, "a", {"a"}}, {Step::Remove, 1, "", {}}}},
      {"NodeGoneReleasesAllAndTakesNoMore",
       {{Step::Insert, 1, "a", {"a"}}, {Step::Release, 0, "", {}}, {Step::Insert, 2, "b", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = std::make_shared<ListenerMap>();
    std::vector<std::string> heard;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::Insert:
          insert_listener(*map, step.id, recording_listener(heard, step.name));
          break;
        case Step::Remove:
          unsubscribe(map, step.id);
          break;
        case Step::Release:
          release_listeners(*map);
          break;
      }
      // Cleared before each report, so the comparison covers this step alone and not the ones
      // before it.
      heard.clear();
      notify_listeners(*map, listener_report(), false);
      std::sort(heard.begin(), heard.end());
      EXPECT_EQ(heard, step.reached);
    }
  }
}

TEST(ListenerMap, AListenerRemovedWhileAReportIsOutStillHearsThatOne) {
  auto map = std::make_shared<ListenerMap>();
  std::vector<std::string> heard;
  // The listener calls back into the map that is calling it, so delivery has to allow changes from
  // inside a listener. It captures the map by reference; holding the shared pointer would make the
  // map own itself.
  insert_listener(*map, 1, make_listener([&](const HidppMessage&, bool) {
                    heard.push_back("a");
                    unsubscribe(map, 2);
                  }));
  insert_listener(*map, 2, recording_listener(heard, "b"));
  notify_listeners(*map, listener_report(), false);
  // Two names are expected whichever listener is called first: the removal takes effect from the
  // next report, where only "a" is left.
  EXPECT_EQ(heard.size(), 2u);
  heard.clear();
  notify_listeners(*map, listener_report(), false);
  EXPECT_EQ(heard, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace quillfen::hidpp::channel
