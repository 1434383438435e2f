// Notification subscriptions: a listener on a channel's reader turns the
// reports of one (device index, feature index) into typed events and fans
// each event out to any number of subscribers, each reading its own
// unbounded queue.
//
//   auto obs = observe<DpiEvent>(channel, 0x02, 0x0E, &extended_dpi::decode_event);
//   auto events = obs.subscribe();
//   std::optional<DpiEvent> e = co_await events.recv();  // none once closed
//
// Dropping the observation removes its listener; every subscriber queue then
// closes once the queued events have been taken.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hidpp/channel.hpp"
#include "hidpp/message.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::hidpp::channel::observation {

// The receiving end of one subscriber queue.
template <class E>
using Subscription = rt::MpscReceiver<E>;

// The sending ends of the subscriber queues of one event kind, in the
// order of subscription. Held by the listener and by the handle; when both
// are gone every queue closes.
template <class E>
class SubscriberList {
 public:
  // A fresh queue; events delivered before this call are not replayed.
  Subscription<E> subscribe() {
    auto [tx, rx] = rt::unbounded_mpsc<E>();
    std::vector<rt::UnboundedSender<E>> gone;  // released outside the lock
    {
      std::lock_guard lock(mutex_);
      prune(gone);
      senders_.push_back(std::move(tx));
    }
    return std::move(rx);
  }

  // Pushes a copy of `event` to every subscriber; subscribers whose
  // receiving end is gone leave the list. Never waits: it runs on the
  // channel's reader thread.
  void deliver(const E& event) {
    std::vector<rt::UnboundedSender<E>> gone;
    std::lock_guard lock(mutex_);
    std::size_t keep = 0;
    for (std::size_t i = 0; i < senders_.size(); ++i) {
      if (senders_[i].send(event)) {
        if (keep != i) senders_[keep] = std::move(senders_[i]);
        ++keep;
      } else {
        gone.push_back(std::move(senders_[i]));
      }
    }
    senders_.erase(senders_.begin() + static_cast<std::ptrdiff_t>(keep), senders_.end());
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return senders_.size();
  }

 private:
  void prune(std::vector<rt::UnboundedSender<E>>& gone) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < senders_.size(); ++i) {
      if (senders_[i].is_closed()) {
        gone.push_back(std::move(senders_[i]));
      } else {
        if (keep != i) senders_[keep] = std::move(senders_[i]);
        ++keep;
      }
    }
    senders_.erase(senders_.begin() + static_cast<std::ptrdiff_t>(keep), senders_.end());
  }

  mutable std::mutex mutex_;
  std::vector<rt::UnboundedSender<E>> senders_;
};

// Turns one report (already known to be a notification of the observed
// device and feature) into an event, or nothing.
template <class E>
using Decoder = std::optional<E> (*)(const HidppMessage& report);

// Registers the feature listener of `list` on `channel` under a fresh id.
// The listener drops answered reports and reports of another device index,
// feature index or a non-zero software id before it decodes.
template <class E>
ListenerRegistration register_feature_listener(HidppChannel& channel, std::uint8_t device_index,
                                               std::uint8_t feature_index, Decoder<E> decode,
                                               std::shared_ptr<SubscriberList<E>> list) {
  return channel.add_listener(make_listener(
      [list = std::move(list), device_index, feature_index, decode](const HidppMessage& m, bool answered) {
        if (answered) return;
        if (m.device_index() != device_index || m.feature_index() != feature_index || m.software_id() != 0) return;
        if (auto event = decode(m)) list->deliver(*event);
      }));
}

// Keeps a feature listener registered and its channel alive. One event
// kind per observation; observations of the same feature are independent.
template <class E>
class Observation {
 public:
  using Event = E;

  Observation(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t feature_index,
              std::shared_ptr<SubscriberList<E>> list, ListenerRegistration registration)
      : registration_(std::move(registration)),
        list_(std::move(list)),
        channel_(std::move(channel)),
        device_index_(device_index),
        feature_index_(feature_index) {}
  Observation(Observation&&) noexcept = default;
  Observation& operator=(Observation&&) noexcept = default;
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  // Members go in reverse order: the channel reference, the list, then the
  // listener.
  ~Observation() = default;

  Subscription<E> subscribe() const { return list_->subscribe(); }

  const std::shared_ptr<HidppChannel>& channel() const noexcept { return channel_; }
  std::uint8_t device_index() const noexcept { return device_index_; }
  std::uint8_t feature_index() const noexcept { return feature_index_; }
  std::uint32_t listener_id() const noexcept { return registration_.id(); }
  // Live subscribers, the ones gone but not yet pruned included.
  std::size_t subscriber_count() const { return list_->size(); }

 private:
  ListenerRegistration registration_;
  std::shared_ptr<SubscriberList<E>> list_;
  std::shared_ptr<HidppChannel> channel_;
  std::uint8_t device_index_;
  std::uint8_t feature_index_;
};

// The generic observe: registers a listener for (device index, feature
// index) that decodes with `decode`. Nothing checks that the feature at the
// index is the decoder's kind.
template <class E>
Observation<E> observe(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t feature_index,
                       Decoder<E> decode) {
  auto list = std::make_shared<SubscriberList<E>>();
  ListenerRegistration registration = register_feature_listener<E>(*channel, device_index, feature_index, decode, list);
  return Observation<E>(std::move(channel), device_index, feature_index, std::move(list), std::move(registration));
}

}  // namespace quillfen::hidpp::channel::observation
