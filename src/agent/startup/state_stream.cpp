/*
 * Turns the producers' receivers into polled sources behind one interface and merges them fairly.
 * A source hands out its producer's items, then one `Ended`, and counts as finished after that.
 * MergedStateStream::next polls the sources in queue order through take; when none has an item it
 * registers them with the selector, waits, and polls again. The receiver held in `rx_` is the
 * state the source methods share: while it is set the producer part runs, and once it is reset
 * only the `Ended` item remains.
 */
#include "agent/startup/state_stream.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "rt/select.hpp"

namespace quillfen::agent::startup {

std::string_view to_string(StateSource source) noexcept {
  switch (source) {
    case StateSource::Inventory: return "Inventory";
    case StateSource::Camera: return "Camera";
    case StateSource::App: return "App";
    case StateSource::Pointer: return "Pointer";
    case StateSource::Accessibility: return "Accessibility";
    case StateSource::InputMonitoring: return "InputMonitoring";
  }
  // Reached only with a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

namespace {

// The one `Ended` item a source holds until its producer part is over.
class EndedItem {
 public:
  // Callers reach this only after dropping their receiver, so `Ended` follows the last message. A
  // second call gives nothing.
  std::optional<StateChange> take(StateSource source) {
    if (given_) return std::nullopt;
    given_ = true;
    return StateChange(change::Ended{source});
  }
  bool given() const noexcept { return given_; }
  // While the producer part runs there is no upper bound.
  SizeHint size_hint(bool running) const {
    // A running source gives {1, none}, as its `Ended` is still to come. Once the producer is over
    // the hint is exact: {1, 1}, then {0, 0} after `Ended` was taken.
    const std::size_t held = given_ ? 0 : 1;
    if (running) return {held, std::nullopt};
    return {held, held};
  }

 private:
  bool given_ = false;
};

// A channel's messages, then its `Ended` item once the channel is over.
template <class T, class Wrap>
class ChannelSource final : public SourceStream {
 public:
  ChannelSource(rt::MpscReceiver<T> rx, StateSource source, Wrap wrap)
      : rx_(std::move(rx)), source_(source), wrap_(wrap) {}

  std::optional<StateChange> try_next() override {
    if (rx_) {
      auto r = rx_->try_recv();
      if (r) return StateChange(wrap_(std::move(*r)));
      if (r.error() == rt::TryRecvError::Empty) return std::nullopt;
      // finished, listen and size_hint read the emptied `rx_` as the end of the producer part.
      // Control falls through to `Ended` in this same call, so no further wake is needed to
      // deliver it.
      rx_.reset();  // closed and drained
    }
    return ended_.take(source_);
  }

  bool finished() const override { return !rx_ && ended_.given(); }

  void listen(rt::Listen& l) override {
    if (rx_) rx_->listen(l);
  }

  SizeHint size_hint() const override { return ended_.size_hint(rx_.has_value()); }

 private:
  std::optional<rt::MpscReceiver<T>> rx_;
  StateSource source_;
  Wrap wrap_;
  EndedItem ended_;
};

// Lets the compiler deduce the lambda's type, which the factories below could not write out.
template <class T, class Wrap>
std::unique_ptr<SourceStream> channel_source(rt::MpscReceiver<T> rx, StateSource source, Wrap wrap) {
  return std::make_unique<ChannelSource<T, Wrap>>(std::move(rx), source, wrap);
}

using PointerWindow = hook::linux::pointer::PointerWindow;

class PointerSource final : public SourceStream {
 public:
  explicit PointerSource(rt::WatchReceiver<PointerWindow> rx) : rx_(std::move(rx)) { rx_->mark_changed(); }

  std::optional<StateChange> try_next() override {
    if (rx_) {
      // Looked at before closure: a closed watch with an unseen value yields that value now and
      // `Ended` on a later call.
      if (rx_->has_changed()) {
        PointerWindow copy = *rx_->borrow_and_update();  // lock released at the end of the statement
        return StateChange(change::Pointer{std::move(copy)});
      }
      if (!rx_->is_closed()) return std::nullopt;
      rx_.reset();
    }
    return ended_.take(StateSource::Pointer);
  }

  bool finished() const override { return !rx_ && ended_.given(); }

  void listen(rt::Listen& l) override {
    if (rx_) rx_->listen(l);
  }

  SizeHint size_hint() const override { return ended_.size_hint(rx_.has_value()); }

 private:
  std::optional<rt::WatchReceiver<PointerWindow>> rx_;
  EndedItem ended_;
};

}  // namespace

std::unique_ptr<SourceStream> inventory_source(rt::MpscReceiver<InventoryMessage> rx) {
  return channel_source(std::move(rx), StateSource::Inventory,
                        [](InventoryMessage m) { return change::Inventory{std::move(m)}; });
}
std::unique_ptr<SourceStream> camera_source(rt::MpscReceiver<bool> rx) {
  return channel_source(std::move(rx), StateSource::Camera, [](bool v) { return change::Camera{v}; });
}
// An empty optional is a message of its own here: it becomes a change::App without an app and does
// not end the source.
std::unique_ptr<SourceStream> app_source(rt::MpscReceiver<std::optional<hook::ForegroundApp>> rx) {
  return channel_source(std::move(rx), StateSource::App,
                        [](std::optional<hook::ForegroundApp> a) { return change::App{std::move(a)}; });
}
std::unique_ptr<SourceStream> accessibility_source(rt::MpscReceiver<bool> rx) {
  return channel_source(std::move(rx), StateSource::Accessibility, [](bool v) { return change::Accessibility{v}; });
}
std::unique_ptr<SourceStream> input_monitoring_source(rt::MpscReceiver<bool> rx) {
  return channel_source(std::move(rx), StateSource::InputMonitoring,
                        [](bool v) { return change::InputMonitoring{v}; });
}
std::unique_ptr<SourceStream> pointer_source(rt::WatchReceiver<PointerWindow> rx) {
  return std::make_unique<PointerSource>(std::move(rx));
}

MergedStateStream::MergedStateStream(std::deque<std::unique_ptr<SourceStream>> sources)
    : sources_(std::move(sources)), selector_(std::make_unique<rt::Selector>()) {
  // Runs after the sources were moved in, so a seventh source throws and those passed are
  // destroyed with the unfinished stream.
  if (sources_.size() > kMaxSources) throw std::invalid_argument("a merged state stream holds at most six sources");
}

MergedStateStream::MergedStateStream(MergedStateStream&&) noexcept = default;
MergedStateStream& MergedStateStream::operator=(MergedStateStream&&) noexcept = default;
MergedStateStream::~MergedStateStream() = default;

std::optional<StateChange> MergedStateStream::take() {
  // The index advances only past a source that stays in place; after an erase the next source
  // already sits at `i`.
  for (std::size_t i = 0; i < sources_.size();) {
    if (auto item = sources_[i]->try_next()) {
      // Moved out before the erase, which would otherwise destroy it. With Inventory, Camera, App
      // queued and an item from Camera, the queue becomes Inventory, App, Camera. A source that
      // just gave its `Ended` is finished and does not go back.
      auto source = std::move(sources_[i]);
      sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
      if (!source->finished()) sources_.push_back(std::move(source));  // behind the others
      return item;
    }
    if (sources_[i]->finished()) {
      sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<StateChange>> MergedStateStream::next() {
  for (;;) {
    // Nothing suspends between taking an item and returning it, so a cancelled wait holds no item
    // that could be lost.
    if (auto item = take()) co_return item;
    if (sources_.empty()) co_return std::nullopt;
    // Slots follow the present queue positions, which take may change, so the sources are
    // registered anew for each wait.
    auto hook = [this](rt::Listen& l) {
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        l.slot(i);
        sources_[i]->listen(l);
      }
    };
    // Which slot woke is not used: the loop polls all sources in queue order, and a wake without
    // an item just leads to another wait.
    co_await selector_->wait(hook);
  }
}

}  // namespace quillfen::agent::startup
