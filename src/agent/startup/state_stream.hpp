// The run loop's one source of world changes: six producers' channels (and
// the pointer watch) as tagged items, each ending with one `Ended`, merged
// so that no source can hold the others back.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "agent_core/watchers/inventory.hpp"
#include "hook/app.hpp"
#include "hook/linux/pointer.hpp"
#include "rt/mpsc.hpp"
#include "rt/watch.hpp"

namespace quillfen::rt {
class Listen;
class Selector;
}  // namespace quillfen::rt

namespace quillfen::agent::startup {

enum class StateSource : std::uint8_t { Inventory, Camera, App, Pointer, Accessibility, InputMonitoring };
std::string_view to_string(StateSource source) noexcept;

// The inventory watcher's message (a snapshot, or unavailable).
using InventoryMessage = agent_core::watchers::inventory::InventoryUpdate;

namespace change {
struct Inventory { InventoryMessage message; };
struct Camera { bool in_use; };
struct App { std::optional<hook::ForegroundApp> app; };
struct Pointer { hook::linux::pointer::PointerWindow window; };
struct Accessibility { bool granted; };
struct InputMonitoring { bool granted; };
struct Ended { StateSource source; };
}  // namespace change

using StateChange = std::variant<change::Inventory, change::Camera, change::App, change::Pointer,
                                 change::Accessibility, change::InputMonitoring, change::Ended>;

struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;
  bool operator==(const SizeHint&) const = default;
};

// One source: items are taken without waiting; `listen` wakes the stream's
// select when `try_next` may have something or the source has finished.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  virtual std::optional<StateChange> try_next() = 0;
  virtual bool finished() const = 0;
  virtual void listen(rt::Listen& l) = 0;
  virtual SizeHint size_hint() const = 0;
};

std::unique_ptr<SourceStream> inventory_source(rt::MpscReceiver<InventoryMessage> rx);
std::unique_ptr<SourceStream> camera_source(rt::MpscReceiver<bool> rx);
std::unique_ptr<SourceStream> app_source(rt::MpscReceiver<std::optional<hook::ForegroundApp>> rx);
std::unique_ptr<SourceStream> accessibility_source(rt::MpscReceiver<bool> rx);
std::unique_ptr<SourceStream> input_monitoring_source(rt::MpscReceiver<bool> rx);
// Starts one version behind: the first item is the watch's value when first
// polled; later items are the latest value after a change.
std::unique_ptr<SourceStream> pointer_source(rt::WatchReceiver<hook::linux::pointer::PointerWindow> rx);

class MergedStateStream {
 public:
  static constexpr std::size_t kMaxSources = 6;

  // The sources in the order Inventory, Camera, App, Pointer,
  // Accessibility, InputMonitoring.
  explicit MergedStateStream(std::deque<std::unique_ptr<SourceStream>> sources);
  MergedStateStream(MergedStateStream&&) noexcept;
  MergedStateStream& operator=(MergedStateStream&&) noexcept;
  ~MergedStateStream();

  // The next item of any source; none once every source has finished. After
  // each item its source goes behind the others. Cancelling loses nothing.
  asio::awaitable<std::optional<StateChange>> next();
  bool finished() const noexcept { return sources_.empty(); }

 private:
  std::optional<StateChange> take();
  std::deque<std::unique_ptr<SourceStream>> sources_;
  std::unique_ptr<rt::Selector> selector_;
};

}  // namespace quillfen::agent::startup
