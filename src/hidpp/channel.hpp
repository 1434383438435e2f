// The HID++ channel: the one endpoint through which the agent speaks HID++
// with everything behind one opened node. It owns the node, one reader
// thread, the pending-request table, the notification listener map, the
// optional traffic observer and the software-id mode.
//
//   auto opened = open_channel(std::move(device), observer);
//   (*opened)->set_software_id_mode(SoftwareIdMode::leased(id, std::move(guard)));
//   std::shared_ptr<HidppChannel> channel = std::move(*opened);
//
// Node writes run on a writer thread of the channel's own, in the order they
// were submitted; callers await them, so no executor thread ever sits in a
// node write (a hidraw write is synchronous in the kernel and can hold its
// thread for seconds).
//
// Releasing the last shared reference tears the channel down: the writer is
// stopped (a write the node holds is waited for at most `teardown_bound`),
// the reader is signalled and joined, then the device, the observer, the
// software-id lease, the pending table and the listener map are released, in
// that order.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hidpp/channel/error.hpp"
#include "hidpp/channel/feature_memo.hpp"
#include "hidpp/channel/pending/matcher.hpp"
#include "hidpp/channel/raw.hpp"
#include "hidpp/message.hpp"

namespace quillfen::hidpp::channel {

namespace pending {
class PendingTable;
}  // namespace pending

// Every delay of the channel layer; tests pass short values.
struct Timings {
  // Bounds a whole request: admission, write and reply.
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(5);
  // How long an abandoned request's matcher waits for its late reply.
  std::chrono::nanoseconds park_duration = pending::kDefaultParkDuration;
  // How long teardown waits for a write the node still holds; the writer
  // thread then ends on its own once that write returns.
  std::chrono::nanoseconds teardown_bound = std::chrono::milliseconds(500);
  // Bounds one raw report write (no reply is awaited for those).
  std::chrono::nanoseconds raw_write_timeout = std::chrono::seconds(5);
};

// The longest raw report `write_raw_report` takes.
inline constexpr std::size_t kMaxRawReportLen = 64;

// Called on the reader thread for every HID++ report, with `answered` true
// when the report was a pending request's reply. Must not throw.
using NotificationListener = std::shared_ptr<const std::function<void(const HidppMessage&, bool answered)>>;

NotificationListener make_listener(std::function<void(const HidppMessage&, bool answered)> fn);

// The channel's listeners, behind the implementation (channel/listeners.hpp).
struct ListenerMap;

// Keeps one listener registered; dropping it removes the listener. Holds the
// map only weakly, so it never keeps a channel's map alive.
class ListenerRegistration {
 public:
  ListenerRegistration() = default;
  ListenerRegistration(std::weak_ptr<ListenerMap> map, std::uint32_t id) : map_(std::move(map)), id_(id) {}
  ListenerRegistration(ListenerRegistration&& o) noexcept : map_(std::move(o.map_)), id_(o.id_) { o.map_.reset(); }
  ListenerRegistration& operator=(ListenerRegistration&& o) noexcept;
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;
  ~ListenerRegistration();

  std::uint32_t id() const noexcept { return id_; }

 private:
  std::weak_ptr<ListenerMap> map_;
  std::uint32_t id_ = 0;
};

class HidppChannel;

// Opens a channel over `device`: decides which report kinds the node carries
// and starts the reader thread. The channel comes back unshared, with
// software-id mode `Fixed` 2.
std::expected<std::unique_ptr<HidppChannel>, Error> open_channel(
    std::unique_ptr<RawHidDevice> device, std::shared_ptr<ChannelObserver> observer = nullptr,
    Timings timings = {});

class HidppChannel {
 public:
  HidppChannel(const HidppChannel&) = delete;
  HidppChannel& operator=(const HidppChannel&) = delete;
  ~HidppChannel();

  std::uint16_t vendor_id() const noexcept { return vendor_id_; }
  std::uint16_t product_id() const noexcept { return product_id_; }
  bool short_supported() const noexcept { return short_supported_; }
  bool long_supported() const noexcept { return long_supported_; }
  const Timings& timings() const noexcept { return timings_; }

  const std::shared_ptr<ChannelObserver>& observer() const noexcept { return observer_; }
  const std::shared_ptr<RawHidDevice>& device() const noexcept { return device_; }

  // Replaced once, by the transport, before the channel is shared.
  void set_software_id_mode(SoftwareIdMode mode) noexcept { software_id_mode_ = std::move(mode); }
  SoftwareIdMode::Kind software_id_kind() const noexcept { return software_id_mode_.kind(); }
  // The software id of the next request (steps the counter of `Rotating`).
  std::uint8_t take_software_id() noexcept { return software_id_mode_.take(); }
  // The id every request of ours carries; none while it rotates.
  std::optional<std::uint8_t> own_software_id() const noexcept {
    if (software_id_mode_.kind() == SoftwareIdMode::Kind::Rotating) return std::nullopt;
    return software_id_mode_.current();
  }

  std::uint64_t take_request_id() noexcept { return next_request_id_.fetch_add(1); }

  // The feature tables the inventory's walks found behind this channel.
  FeatureMemo& walked_features() const noexcept { return walked_features_; }

  // Registers a listener under a fresh id.
  ListenerRegistration add_listener(NotificationListener listener);

  // The report kind rule: a short message on a long-only channel becomes a
  // zero-extended long one; a kind the channel cannot carry gives none.
  std::optional<HidppMessage> fit_report_kind(const HidppMessage& message) const noexcept;

  // Frames `message` in its own kind, reports it to the observer and hands
  // it to the writer thread, completing when the node has taken it (or
  // failed). No report kind rule. Dropping the operation before the writer
  // reached the report withdraws it.
  asio::awaitable<std::expected<void, Error>> write_report(HidppMessage message,
                                                           std::optional<std::uint64_t> request_id);

  // Writes one report for which no reply is awaited (report kind rule, then
  // the write). Registers nothing, logs nothing.
  asio::awaitable<std::expected<void, Error>> send(HidppMessage message);

  // Writes one raw report of 1 to `kMaxRawReportLen` bytes as it is (any
  // report id), with no pending-table entry and no reply awaited; the
  // observer sees it as outgoing traffic. Gives the bytes the node took, or
  // `InvalidRawReportLength`, `Timeout` (past `raw_write_timeout`) or the
  // node's error.
  asio::awaitable<std::expected<std::size_t, Error>> write_raw_report(std::vector<std::uint8_t> report);

  // One request under the reply timeout: admission to the pending table,
  // write, and the wait for the report `matcher` accepts. Dropping the
  // operation abandons the request (its entry is parked for the late reply).
  static asio::awaitable<std::expected<HidppMessage, Error>> request(
      std::shared_ptr<HidppChannel> channel, HidppMessage message, pending::ReplyMatcher matcher,
      bool idempotent);
  // The same, for requests whose matcher also compares echoed parameters.
  static asio::awaitable<std::expected<HidppMessage, Error>> request_echoed(
      std::shared_ptr<HidppChannel> channel, HidppMessage message, pending::ReplyMatcher matcher,
      bool idempotent);

  struct ReaderShared;  // state shared with the reader thread
  struct WriterShared;  // the write queue, shared with the writer thread
  struct WriterAccess;  // the request path's way to the write queue
  struct Internals;     // the tables, for the implementation and its tests

 private:
  friend struct WriterAccess;
  friend struct Internals;
  friend std::expected<std::unique_ptr<HidppChannel>, Error> open_channel(
      std::unique_ptr<RawHidDevice>, std::shared_ptr<ChannelObserver>, Timings);
  HidppChannel() = default;

  std::shared_ptr<ChannelObserver> observer_;
  std::shared_ptr<RawHidDevice> device_;
  std::atomic<std::uint64_t> next_request_id_{1};
  std::shared_ptr<ReaderShared> reader_shared_;  // carries the shutdown signal
  std::thread reader_;
  std::shared_ptr<WriterShared> writer_shared_;
  std::thread writer_;
  std::shared_ptr<pending::PendingTable> pending_;
  std::shared_ptr<ListenerMap> listeners_;
  SoftwareIdMode software_id_mode_ = SoftwareIdMode::fixed(kFirstSoftwareId);
  mutable FeatureMemo walked_features_;
  std::atomic<std::uint32_t> next_listener_id_{1};
  std::uint16_t vendor_id_ = 0;
  std::uint16_t product_id_ = 0;
  bool short_supported_ = false;
  bool long_supported_ = false;
  Timings timings_;
};

// Receiver notification carrying a pairing passkey: its parameters never
// reach a log.
inline constexpr std::uint8_t kPasskeySubId = 0x4D;

// Report bytes as a list of decimal values for a log field; `first_position`
// is the report position of `bytes[0]`. In a passkey notification (`sub_id`
// 0x4D) every byte from report position 4 on shows as '*'.
std::string report_bytes_text(std::span<const std::uint8_t> bytes, std::size_t first_position, std::uint8_t sub_id);

}  // namespace quillfen::hidpp::channel
