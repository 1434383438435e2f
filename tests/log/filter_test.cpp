/*
 * Checks which log events a filter string lets through and how events reach a capturing
 * subscriber. The parameterised part builds a Filter from one string and asks it about one level
 * and target, with no subscriber involved. The facade part logs through the macros into a
 * ScopedCapture, which takes events from its construction to its destruction and then hands back
 * to the subscriber before it.
 */
#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "log/log.hpp"

namespace quillfen::log {
namespace {

struct FilterCase {
  const char* env;  // nullptr: unset
  Level level;
  const char* target;
  bool passes;
};

class FilterFromEnv : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterFromEnv, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(Filter::from_env(c.env).allows(c.level, c.target), c.passes)
      << (c.env ? c.env : "<unset>") << " " << to_string(c.level) << " " << c.target;
}

// A directive for a nested target overrides the one for its parent: with
// hidpp=trace,hidpp::channel=off an Error from hidpp::channel::pending is dropped, while Trace
// from hidpp::feature passes. A bare level covers targets that no directive names; without one, as
// with a lone hidpp::channel, other targets are silent even at Error, while the named target
// passes down to Trace. A list that cannot be parsed gives the same Info threshold as an unset
// variable.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterFromEnv,
    ::testing::Values(
        FilterCase{nullptr, Level::Info, "quillfen_agent", true},
        FilterCase{nullptr, Level::Debug, "quillfen_agent", false},
        FilterCase{"", Level::Error, "quillfen_agent::logging", false},
        FilterCase{"quillfen_agent::takeover=", Level::Info, "x", true},
        FilterCase{"quillfen_agent::takeover=", Level::Debug, "x", false},
        FilterCase{"warn,quillfen_agent::takeover=debug", Level::Info, "quillfen_agent::takeover", true},
        FilterCase{"warn,quillfen_agent::takeover=debug", Level::Debug, "quillfen_agent::takeover", true},
        FilterCase{"warn,quillfen_agent::takeover=debug", Level::Trace, "quillfen_agent::takeover", false},
        FilterCase{"warn,quillfen_agent::takeover=debug", Level::Info, "quillfen_agent::server", false},
        FilterCase{"warn,quillfen_agent::takeover=debug", Level::Warn, "hidpp::channel", true},
        FilterCase{"hidpp=trace,hidpp::channel=off", Level::Error, "hidpp::channel::pending", false},
        FilterCase{"hidpp=trace,hidpp::channel=off", Level::Trace, "hidpp::feature", true},
        FilterCase{"hidpp::channel", Level::Trace, "hidpp::channel", true},
        FilterCase{"hidpp::channel", Level::Error, "async_hid", false},
        FilterCase{",,debug,", Level::Debug, "x", true},
        FilterCase{"bogus level=", Level::Info, "x", true},
        FilterCase{"\xff\xfe", Level::Info, "x", true},
        FilterCase{"warn,quillfen_agent::takeover=debug", Level::Error, "async_hid", true},
        FilterCase{"off", Level::Error, "quillfen_agent", false},
        FilterCase{"trace", Level::Trace, "hidpp::channel::pending", true},
        FilterCase{"WARN", Level::Info, "x", false},
        FilterCase{"WARN", Level::Warn, "x", true},
        FilterCase{"quillfen_agent=off,quillfen_agent::server=debug", Level::Debug, "quillfen_agent::server", true},
        FilterCase{"quillfen_agent=off,quillfen_agent::server=debug", Level::Error, "quillfen_agent::takeover", false},
        // A later directive for the same target replaces the earlier one.
        FilterCase{"hidpp=trace,hidpp=error", Level::Warn, "hidpp", false},
        // Any piece that does not parse discards the whole list.
        FilterCase{"debug,=info", Level::Debug, "x", false},
        FilterCase{"debug,a=b=c", Level::Debug, "x", false},
        FilterCase{"debug,hidpp=loud", Level::Info, "x", true},
        FilterCase{"debug,bad target", Level::Debug, "x", false}));

TEST(Facade, ArgumentsAreNotEvaluatedWhenFilteredOut) {
  ScopedCapture capture(Filter({Filter::Directive{{}, Level::Warn}}));
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  // Debug lies below the Warn threshold, so the macro must skip the call altogether; a plain
  // function would have run it first.
  QF_DEBUG("t", expensive());
  QF_WARN("t", expensive(), {{"n", 1}});
  EXPECT_EQ(evaluated, 1);
  auto events = capture.events();
  // Stops here on a wrong count, because front() on an empty vector is undefined.
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events.front();
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "t");
  ASSERT_NE(e.field("n"), nullptr);
  EXPECT_EQ(to_text(*e.field("n")), "1");
}

TEST(Facade, CaptureRestoresThePreviousSubscriber) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    QF_INFO("t", "inner");
    EXPECT_EQ(inner.count("inner"), 1u);
  }
  // The inner capture is gone by now, so this event has to land in the outer one, whose count of
  // inner stays 0.
  QF_INFO("t", "outer");
  EXPECT_EQ(outer.count("outer"), 1u);
  EXPECT_EQ(outer.count("inner"), 0u);
}

TEST(Facade, PanicReportCarriesTheDescription) {
  ScopedCapture capture;
  report_panic("boom");
  auto found = capture.find("agent panicked: boom", "quillfen_agent::logging");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, Level::Error);
}

}  // namespace
}  // namespace quillfen::log
