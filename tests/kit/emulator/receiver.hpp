#pragma once
// An emulated wireless receiver: Bolt, or the Unifying family (Unifying and
// Lightspeed). It answers its HID++ 1.0 registers at device index 0xFF and
// passes requests for slots 1..6 to the paired device models.
//
//   auto bolt = Receiver::bolt();
//   auto mouse = bolt->pair(1, presets::mouse());
//   auto keyboard = bolt->pair(2, presets::keyboard());
//   auto [node, fd] = serve(bolt);

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/emulator/hidpp_device.hpp"
#include "kit/emulator/model.hpp"

namespace quillfen::kit::emulator {

enum class ReceiverFamily : std::uint8_t { Bolt, Unifying };

inline constexpr std::uint8_t kSlots = 6;

// DJ reports of a Unifying receiver (report id first).
inline constexpr std::uint8_t kDjShortId = 0x20;
inline constexpr std::size_t kDjShortLen = 15;
inline constexpr std::uint8_t kDjLongId = 0x21;
inline constexpr std::size_t kDjLongLen = 32;

struct ReceiverSpec {
  ReceiverFamily family = ReceiverFamily::Bolt;
  std::uint16_t product_id = 0xC548;
  std::string name = "Logitech USB Receiver";
  // Bolt: the sixteen bytes of register 0xFB (shorter texts are padded with
  // zero bytes). Also the node's HID_UNIQ.
  std::string unique_id = "EMUBOLT000000001";
  // Unifying: the four identity bytes of register 0xB5 page 0x03.
  std::array<std::uint8_t, 4> uid{0x12, 0xAB, 0x34, 0xCD};
  std::string phys = "usb-emulator-receiver/input2";
  // Unifying receivers speak DJ beside HID++: the node declares the DJ
  // collection, and the receiver takes the switch to DJ mode (0x80) and the
  // paired-devices request (0x81), which it answers with one "device
  // paired" report (0x41) per paired device. Lightspeed receivers do not.
  bool dj = false;

  // Behaviour switches.
  // The arrival trigger announces nothing while wireless notifications are
  // off (so a first drain comes back empty until they are enabled).
  bool arrival_requires_notifications = false;
  // Link changes are announced only while wireless notifications are on.
  bool link_events_require_notifications = true;
  // Writes of register 0x00 are refused with this HID++ 1.0 error code.
  std::optional<std::uint8_t> refuse_notification_write = std::nullopt;
  // Requests to an empty slot: answered with this HID++ 1.0 error, or not at all.
  std::optional<std::uint8_t> empty_slot_error = std::nullopt;
  // Requests to a paired device whose link is down: the same choice.
  std::optional<std::uint8_t> offline_error = std::nullopt;
  // Pairing-information reads of an empty slot are answered with this code.
  std::uint8_t empty_pairing_info_error = 0x03;
};

// A Bolt device in range of discovery.
struct Discoverable {
  std::array<std::uint8_t, 6> address{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  DeviceSpec spec = {};
  std::uint8_t auth_method = 0x01;  // bit 0: passkey typed as digits
  std::string passkey = "123456";   // empty: no passkey request
  // Pairing completes as soon as the passkey was requested; otherwise the
  // test calls `finish_bolt_pairing`.
  bool auto_complete = true;
};

// Which discovery parts a device that turns up sends, in order.
enum class DiscoveryParts : std::uint8_t { InfoThenName, NameThenInfo, InfoOnly };

// The last Bolt pair request (register 0xC1, action 0x01) as written.
struct PairRequest {
  std::array<std::uint8_t, 6> address{};
  std::uint8_t auth_method = 0;
  std::uint8_t entropy = 0;
  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

class Receiver : public Model, public std::enable_shared_from_this<Receiver> {
 public:
  static std::shared_ptr<Receiver> bolt(ReceiverSpec spec = {});
  static std::shared_ptr<Receiver> unifying(std::uint16_t product_id = 0xC52B);
  static std::shared_ptr<Receiver> lightspeed(std::uint16_t product_id = 0xC539);

  explicit Receiver(ReceiverSpec spec);

  [[nodiscard]] NodeDescription describe() const override;
  [[nodiscard]] ReceiverSpec spec() const;
  void configure(const std::function<void(ReceiverSpec&)>& change);

  // Pairs a device into `slot` (1..6), replacing any device there.
  std::shared_ptr<HidppDevice> pair(std::uint8_t slot, DeviceSpec spec, bool online = true);
  void unpair(std::uint8_t slot);
  [[nodiscard]] std::shared_ptr<HidppDevice> device(std::uint8_t slot) const;
  [[nodiscard]] std::vector<std::uint8_t> paired_slots() const;

  // The radio link of a paired device came up or went down: a 0x41
  // notification, and on reconnection the device's wireless status event.
  void set_online(std::uint8_t slot, bool online);
  [[nodiscard]] bool online(std::uint8_t slot) const;
  // Every request addressed to a paired slot, whether its device was in
  // reach or the receiver answered for it.
  [[nodiscard]] std::size_t requests_to(std::uint8_t slot) const;

  [[nodiscard]] std::array<std::uint8_t, 3> notification_flags() const;
  // Register 0x00 as another program left it.
  void set_notification_flags(std::array<std::uint8_t, 3> flags);
  // A DJ switch command was taken.
  [[nodiscard]] bool dj_mode() const;
  // The next `count` arrival triggers are acknowledged but announce nothing.
  void silence_triggers(int count);
  [[nodiscard]] int triggers_seen() const;

  // Pairing.
  [[nodiscard]] bool pairing_lock_open() const;  // Unifying
  [[nodiscard]] bool discovering() const;        // Bolt
  // Bolt: a pair request was taken and its device is not paired yet.
  [[nodiscard]] bool bolt_pairing_pending() const;
  void add_discoverable(Discoverable device);
  // Unifying: a device joins while the lock is open; null when it is closed.
  std::shared_ptr<HidppDevice> join_unifying(DeviceSpec spec);
  // Bolt: completes (or fails) the pairing that waits after its passkey.
  std::shared_ptr<HidppDevice> finish_bolt_pairing();
  void fail_bolt_pairing(std::uint8_t error);
  // The receiver's own timer ran out: lock closed / discovery stopped.
  void expire_pairing();
  // Bolt: a device comes into range during discovery; its parts are sent at
  // once (nothing while not discovering, but it can be paired later).
  void discover(Discoverable device, DiscoveryParts parts = DiscoveryParts::InfoThenName);
  // Unifying: a device tries to join while the lock is open and the
  // receiver refuses it: the lock closes with `error` (0x4A).
  void refuse_unifying_join(std::uint8_t error);
  [[nodiscard]] std::optional<PairRequest> last_pair_request() const;

 protected:
  void answer(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) override;

 private:
  struct Slot {
    std::shared_ptr<HidppDevice> device;
    bool online = true;
    std::size_t requests = 0;
  };

  void answer_register(std::span<const std::uint8_t> request, std::vector<Outgoing>& out);
  void answer_dj(std::span<const std::uint8_t> request, std::vector<Outgoing>& out);
  void forward(std::span<const std::uint8_t> request, std::vector<Outgoing>& out);
  void from_device(std::uint8_t slot, const HidppDevice* device, Outgoing out);
  std::shared_ptr<HidppDevice> install(std::uint8_t slot, DeviceSpec spec, bool online);
  [[nodiscard]] Report connection_report(std::uint8_t slot) const;
  [[nodiscard]] std::optional<std::uint8_t> free_slot() const;
  [[nodiscard]] bool wireless_notifications() const { return (flags_[1] & 0x01) != 0; }
  std::shared_ptr<HidppDevice> complete_bolt(std::vector<Outgoing>& out);
  [[nodiscard]] static Report discovery_info(const Discoverable& d, std::uint16_t key);
  [[nodiscard]] static Report discovery_name(const Discoverable& d, std::uint16_t key);

  mutable std::mutex mutex_;
  ReceiverSpec spec_;
  std::array<Slot, kSlots> slots_{};
  std::array<std::uint8_t, 3> flags_{};
  bool dj_mode_ = false;
  int silent_triggers_ = 0;
  int triggers_ = 0;
  bool lock_open_ = false;
  bool discovering_ = false;
  std::vector<Discoverable> discoverable_;
  std::optional<Discoverable> pairing_;
  std::optional<PairRequest> last_pair_request_;
};

}  // namespace quillfen::kit::emulator
