/*
 * Walks raw HID report descriptors and checks which usage page and usage pairs come out, in order.
 * The table covers whole descriptors through usage_pairs, which collects everything into a list.
 * Two further tests cover what the list can't show: stepping UsagePairs by hand past its end, and
 * the log record left by a truncated descriptor. Malformed input is not an error to the caller;
 * the walk ends and the pairs found so far stand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "async_hid/backend/hidraw/descriptor.hpp"
#include "log/capture.hpp"

namespace quillfen::async_hid::backend::hidraw::descriptor {
namespace {

// `what` serves as the failure message; `pairs` is compared in order, so nested collections are
// expected outermost first.
struct DescriptorCase {
  const char* what;
  std::vector<std::uint8_t> bytes;
  std::vector<UsagePair> pairs;
};

class UsagePairsCase : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(UsagePairsCase, ListsCollections) {
  const auto& c = GetParam();
  EXPECT_EQ(usage_pairs(c.bytes), c.pairs) << c.what;
}

// A page stays in force until replaced, while a usage is used up by the next main item, whether or
// not that is a collection. A usage still pending at the end is yielded only if no pair came
// before it, which is why the lone usage gives one pair and the trailing one gives none. Four-byte
// values are cut to 16 bits: 0x000C0001 becomes page 0x0001.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, UsagePairsCase,
    ::testing::Values(
        DescriptorCase{"empty", {}, {}},
        DescriptorCase{"mouse with nested physical collection",
             {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
              0x03, 0x81, 0x02, 0xC0, 0xC0},
             {{0x0001, 0x0002}, {0x0001, 0x0001}}},
        DescriptorCase{"two-byte page and usage, little-endian",
             {0x06, 0x43, 0xFF, 0x0A, 0x02, 0x02, 0xA1, 0x01, 0x85, 0x11, 0xC0},
             {{0xFF43, 0x0202}}},
        DescriptorCase{"two vendor collections",
             {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0xC0, 0x06, 0x00, 0xFF, 0x09, 0x02,
              0xA1, 0x01, 0x85, 0x11, 0xC0},
             {{0xFF00, 0x0001}, {0xFF00, 0x0002}}},
        DescriptorCase{"a main item drops the usage before the collection",
             {0x05, 0x01, 0x09, 0x02, 0x81, 0x02, 0xA1, 0x01, 0xC0}, {}},
        DescriptorCase{"usage without any collection yields once", {0x05, 0x0C, 0x09, 0x01}, {{0x000C, 0x0001}}},
        DescriptorCase{"trailing usage after a yielded collection is not yielded",
             {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0, 0x09, 0x03},
             {{0x0001, 0x0002}}},
        DescriptorCase{"truncated usage page data ends the walk", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x06, 0x00}, {{0x0001, 0x0002}}},
        DescriptorCase{"truncated usage page in the first step still yields the pending usage",
             {0x09, 0x05, 0x06, 0x00}, {{0x0000, 0x0005}}},
        DescriptorCase{"long item skipped whole",
             {0x05, 0x01, 0xFE, 0x03, 0x10, 0x09, 0x07, 0xA1, 0x09, 0x02, 0xA1, 0x01, 0xC0},
             {{0x0001, 0x0002}}},
        DescriptorCase{"long item without data-size byte ends the walk", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xFE},
             {{0x0001, 0x0002}}},
        DescriptorCase{"four-byte page and extended usage keep their low halves",
             {0x07, 0x01, 0x00, 0x0C, 0x00, 0x0B, 0x38, 0x02, 0x0C, 0x00, 0xA1, 0x01},
             {{0x0001, 0x0238}}},
        DescriptorCase{"collection without usage yields nothing, page persists",
             {0x06, 0x00, 0xFF, 0xA1, 0x01, 0xC0, 0x09, 0x02, 0xA1, 0x01, 0xC0},
             {{0xFF00, 0x0002}}},
        DescriptorCase{"collection data past the end still yields", {0x05, 0x01, 0x09, 0x06, 0xA2, 0x01},
             {{0x0001, 0x0006}}}));

// These bytes hold a usage and no collection, so the one pair comes from the end-of-data rule.
// Asking twice more shows that this rule does not yield the same usage again.
TEST(UsagePairs, EndIsFinal) {
  const std::vector<std::uint8_t> bytes{0x05, 0x0C, 0x09, 0x01};
  UsagePairs pairs(bytes);
  ASSERT_TRUE(pairs.next());
  EXPECT_FALSE(pairs.next());
  EXPECT_FALSE(pairs.next());
}

TEST(UsagePairs, TruncatedItemIsOnlyATraceEvent) {
  // Must be in place before the walk, or the record would be missed.
  log::ScopedCapture cap;
  // The last item announces two data bytes but one is left, after a complete collection has
  // already given its pair.
  const std::vector<std::uint8_t> bytes{0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x0A, 0x01};
  EXPECT_EQ(usage_pairs(bytes).size(), 1u);
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Trace);
  EXPECT_EQ(events[0].target, "async_hid::error");
  // Just the start is compared, since the text goes on with a source location.
  EXPECT_TRUE(events[0].message.starts_with("Backend error: failed to fill whole buffer at ")) << events[0].message;
}

}  // namespace
}  // namespace quillfen::async_hid::backend::hidraw::descriptor
