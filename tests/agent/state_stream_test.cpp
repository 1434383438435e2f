/*
 * Drives state sources and the merged stream over them through real channels, then checks the
 * exact sequence of items that comes out. A test sends values and drops the sender, which makes
 * the source yield one final Ended item before it counts as finished. Single sources are polled
 * directly with try_next, while the merged stream is awaited through next on an io_context. Items
 * are compared as text made by label, so a wrong order shows up readably in the failure message.
 */
#include "agent/startup/state_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/io_context.hpp>

#include "kit/run_awaitable.hpp"

namespace {

using namespace quillfen::agent::startup;
namespace rt = quillfen::rt;
using quillfen::hook::ForegroundApp;
using quillfen::hook::linux::pointer::PointerTarget;
using quillfen::hook::linux::pointer::PointerWindow;

// The id goes into both the app id and the window target, but label prints only the target, so
// window(4) reads as "Pointer(4)".
PointerWindow window(std::uint64_t id) {
  return PointerWindow{ForegroundApp::from_id("app" + std::to_string(id)),
                       PointerTarget{PointerTarget::Kind::Window, 7, id}};
}

// A short, readable form of an item for comparing sequences.
std::string label(const StateChange& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes whatever the earlier ones do not name and reads v.source, so a new
        // alternative without that member fails to compile until it gets its own branch.
        if constexpr (std::is_same_v<T, change::Inventory>) return "Inventory";
        else if constexpr (std::is_same_v<T, change::Camera>) return v.in_use ? "Camera(true)" : "Camera(false)";
        else if constexpr (std::is_same_v<T, change::App>) return "App(" + (v.app ? v.app->id : "none") + ")";
        else if constexpr (std::is_same_v<T, change::Pointer>) return "Pointer(" + std::to_string(v.window.target.window) + ")";
        else if constexpr (std::is_same_v<T, change::Accessibility>) return v.granted ? "Accessibility(true)" : "Accessibility(false)";
        else if constexpr (std::is_same_v<T, change::InputMonitoring>) return v.granted ? "InputMonitoring(true)" : "InputMonitoring(false)";
        else return "Ended(" + std::string(to_string(v.source)) + ")";
      },
      c);
}

// Stops only when next yields an empty result. Every sender must be dropped before or during the
// call, or the loop keeps waiting.
std::vector<std::string> drain(MergedStateStream& stream) {
  asio::io_context io;
  std::vector<std::string> out;
  while (auto item = quillfen::kit::run_awaitable(io, stream.next())) out.push_back(label(*item));
  return out;
}

MergedStateStream merged(std::vector<std::unique_ptr<SourceStream>> sources) {
  std::deque<std::unique_ptr<SourceStream>> d;
  // A unique_ptr cannot be copied, so each source is moved. The vector's order becomes the order
  // in which the sources first get their turn.
  for (auto& s : sources) d.push_back(std::move(s));
  return MergedStateStream(std::move(d));
}

TEST(StateStream, ChannelItemsKeepTheirOrderThenEndOnce) {
  auto [tx, rx] = rt::unbounded_mpsc<std::optional<ForegroundApp>>();
  tx.send(ForegroundApp::from_id("a"));
  // An empty app is an ordinary item, "App(none)", and not the end of the channel. The end comes
  // from moving the sender into an inner scope, which destroys it there.
  tx.send(std::nullopt);
  { auto gone = std::move(tx); }
  std::vector<std::unique_ptr<SourceStream>> v;
  v.push_back(app_source(std::move(rx)));
  auto stream = merged(std::move(v));
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"App(a)", "App(none)", "Ended(App)"}));
  EXPECT_TRUE(stream.finished());
}

TEST(StateStream, SenderDroppedBeforeAnySendGivesOnlyEnded) {
  auto [tx, rx] = rt::unbounded_mpsc<bool>();
  { auto gone = std::move(tx); }
  auto source = camera_source(std::move(rx));
  // At least one item is still due, the Ended one, even though nothing was sent. Once it is taken
  // the hint falls to exactly zero.
  EXPECT_EQ(source->size_hint(), (SizeHint{1, std::nullopt}));
  auto first = source->try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(label(*first), "Ended(Camera)");
  EXPECT_FALSE(source->try_next());
  EXPECT_TRUE(source->finished());
  EXPECT_EQ(source->size_hint(), (SizeHint{0, 0}));
}

TEST(StateStream, PointerGivesTheCurrentValueFirstAndOnlyTheLatestAfterChanges) {
  auto [tx, rx] = rt::watch<PointerWindow>(window(1));
  auto source = pointer_source(std::move(rx));
  auto first = source->try_next();
  ASSERT_TRUE(first) << "the first item needs no publication";
  EXPECT_EQ(label(*first), "Pointer(1)");
  // Empty here means nothing new yet, as the sender is still alive; finished tells this apart from
  // the real end.
  EXPECT_FALSE(source->try_next());
  // Three sends with no read between them: a watch channel holds one value, so 2 and 3 are
  // overwritten and only 4 is seen.
  tx.send(window(2));
  tx.send(window(3));
  tx.send(window(4));
  auto latest = source->try_next();
  ASSERT_TRUE(latest);
  EXPECT_EQ(label(*latest), "Pointer(4)");
  EXPECT_FALSE(source->try_next());
  { auto gone = std::move(tx); }
  auto ended = source->try_next();
  ASSERT_TRUE(ended);
  EXPECT_EQ(label(*ended), "Ended(Pointer)");
  EXPECT_TRUE(source->finished());
}

TEST(StateStream, ASourceGoesBehindTheOthersAfterEachItem) {
  auto [inv_tx, inv_rx] = rt::unbounded_mpsc<InventoryMessage>();
  auto [cam_tx, cam_rx] = rt::unbounded_mpsc<bool>();
  auto [acc_tx, acc_rx] = rt::unbounded_mpsc<bool>();
  // Inventory gets three items and the others one each, so a merge that emptied one source before
  // the next would give a different sequence.
  for (int i = 0; i < 3; ++i) inv_tx.send(InventoryMessage{});
  cam_tx.send(true);
  acc_tx.send(true);
  {
    auto a = std::move(inv_tx);
    auto b = std::move(cam_tx);
    auto c = std::move(acc_tx);
  }
  std::vector<std::unique_ptr<SourceStream>> v;
  v.push_back(inventory_source(std::move(inv_rx)));
  v.push_back(camera_source(std::move(cam_rx)));
  v.push_back(accessibility_source(std::move(acc_rx)));
  auto stream = merged(std::move(v));
  // The turn order starts as Inventory, Camera, Accessibility, and each source that yields moves
  // to the back. In the second round Camera and Accessibility have only their Ended items left and
  // drop out, so Inventory takes the last two places alone.
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"Inventory", "Camera(true)", "Accessibility(true)", "Inventory",
                                                     "Ended(Camera)", "Ended(Accessibility)", "Inventory",
                                                     "Ended(Inventory)"}));
}

TEST(StateStream, WaitsForAProducerOnAnotherThread) {
  auto [tx, rx] = rt::unbounded_mpsc<bool>();
  auto [ptx, prx] = rt::watch<PointerWindow>(window(9));
  std::vector<std::unique_ptr<SourceStream>> v;
  v.push_back(input_monitoring_source(std::move(rx)));
  v.push_back(pointer_source(std::move(prx)));
  auto stream = merged(std::move(v));
  asio::io_context io;
  // The input monitoring source is first in line but has nothing to give, so it must not hold back
  // the pointer's initial value.
  auto first = quillfen::kit::run_awaitable(io, stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(label(*first), "Pointer(9)");
  std::thread producer([tx = std::move(tx)]() mutable { tx.send(true); });
  auto second = quillfen::kit::run_awaitable(io, stream.next());
  // Joined before the assertion, because a failing ASSERT_TRUE returns from the test and
  // destroying a joinable thread terminates the program.
  producer.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(label(*second), "InputMonitoring(true)");
  { auto gone = std::move(ptx); }
  // Both senders are gone by now. Input monitoring yielded last and went to the back, so the
  // pointer's end comes out first.
  auto third = quillfen::kit::run_awaitable(io, stream.next());
  ASSERT_TRUE(third);
  EXPECT_EQ(label(*third), "Ended(Pointer)");
  // The producer thread dropped its sender with the lambda.
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"Ended(InputMonitoring)"}));
}

TEST(StateStream, SourceNamesAreTheVariantNames) {
  // label builds its Ended text from these names, so changing one also breaks the sequences
  // expected above.
  const std::pair<StateSource, const char*> cases[] = {
      {StateSource::Inventory, "Inventory"},   {StateSource::Camera, "Camera"},
      {StateSource::App, "App"},               {StateSource::Pointer, "Pointer"},
      {StateSource::Accessibility, "Accessibility"}, {StateSource::InputMonitoring, "InputMonitoring"},
  };
  for (const auto& [source, text] : cases) EXPECT_EQ(to_string(source), text);
}

}  // namespace
