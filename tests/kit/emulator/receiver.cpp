/*
 * Plays the receiver side of HID++ in memory: a request enters through answer(), which sorts it by
 * report id, length and device index, then hands it to the register code, the DJ code or the
 * paired device. Answers are appended to a list, while reports that nobody asked for go out
 * through emit(). Slots, flags and pairing state are shared behind mutex_, which is not recursive.
 * The private helpers install(), free_slot(), connection_report() and complete_bolt() expect the
 * caller to hold it. Public methods that announce something collect their reports under the lock
 * and emit them after releasing it.
 */
#include "kit/emulator/receiver.hpp"

#include <algorithm>

namespace quillfen::kit::emulator {

namespace {

// Sub-id and address of the failed request are echoed so the host can match the error to it.
// Reading unknown short register 0x07 gives index 0xFF, then 0x8F, 0x81, 0x07, 0x02.
Report v10_error(std::uint8_t index, std::uint8_t sub_id, std::uint8_t address, std::uint8_t code) {
  return short_report({kShortId, index, 0x8F, sub_id, address, code});
}

// Four header bytes plus sixteen value bytes fill the 20-byte long report exactly, so value byte i
// lands in report byte 4 + i.
Report long_value(std::uint8_t address, const std::array<std::uint8_t, 16>& value) {
  Report r = long_report({kLongId, 0xFF, 0x83, address});
  std::copy(value.begin(), value.end(), r.begin() + 4);
  return r;
}

Outgoing now(Report r) { return Outgoing{std::move(r), Millis{0}}; }

}  // namespace

// The family is forced, so a spec passed in with another family still becomes a Bolt receiver. Its
// other fields are kept.
std::shared_ptr<Receiver> Receiver::bolt(ReceiverSpec spec) {
  spec.family = ReceiverFamily::Bolt;
  return std::make_shared<Receiver>(std::move(spec));
}

// The default spec carries the Bolt product id and unique_id, so both are overwritten here.
// Setting dj makes describe() declare the DJ collection and lets answer_dj() respond.
std::shared_ptr<Receiver> Receiver::unifying(std::uint16_t product_id) {
  ReceiverSpec spec;
  spec.family = ReceiverFamily::Unifying;
  spec.product_id = product_id;
  spec.unique_id = "";
  spec.dj = true;
  return std::make_shared<Receiver>(std::move(spec));
}

// The family stays Unifying, so registers and pairing behave the same. Only the name and the
// missing DJ support differ.
std::shared_ptr<Receiver> Receiver::lightspeed(std::uint16_t product_id) {
  auto r = unifying(product_id);
  r->configure([](ReceiverSpec& s) {
    s.name = "Logitech USB Receiver (Lightspeed)";
    s.dj = false;
  });
  return r;
}

Receiver::Receiver(ReceiverSpec spec) : spec_(std::move(spec)) {}

// The result is a snapshot: a later configure() does not alter a description already returned. The
// interface has to be set before the descriptor, which is computed from it.
NodeDescription Receiver::describe() const {
  std::lock_guard lock(mutex_);
  NodeDescription d;
  d.bus_type = kBusUsb;
  d.vendor_id = kLogitech;
  d.product_id = spec_.product_id;
  d.name = spec_.name;
  d.unique_id = spec_.unique_id;
  d.phys = spec_.phys;
  d.interface = spec_.dj ? HidppInterface::ShortLongAndDj : HidppInterface::ShortAndLong;
  d.report_descriptor = report_descriptor_for(d.interface);
  return d;
}

ReceiverSpec Receiver::spec() const {
  std::lock_guard lock(mutex_);
  return spec_;
}

// The callback runs while mutex_ is held. It must change only the spec it is given, because
// calling a locking method of this receiver from inside would deadlock.
void Receiver::configure(const std::function<void(ReceiverSpec&)>& change) {
  std::lock_guard lock(mutex_);
  change(spec_);
}

// Caller holds mutex_ and passes a slot from 1 to 6. Whatever was in the slot is overwritten, and
// its request count starts again at zero.
std::shared_ptr<HidppDevice> Receiver::install(std::uint8_t slot, DeviceSpec spec, bool online) {
  auto dev = HidppDevice::paired(std::move(spec), slot);
  dev->set_index(slot, ReceiverLink{kBusUsb, kLogitech, spec_.product_id, spec_.unique_id, slot});
  // The receiver owns the device and the device owns these callbacks, so a shared pointer here
  // would form a cycle and leak both. The receiver itself must be owned by a shared_ptr, otherwise
  // the weak pointer is empty and the device's reports are dropped.
  std::weak_ptr<Receiver> self = weak_from_this();
  // Used only as an identity to compare in from_device(), not to reach the device.
  const HidppDevice* raw = dev.get();
  dev->attach([self, slot, raw](Outgoing out) {
    if (auto r = self.lock()) r->from_device(slot, raw, std::move(out));
  });
  // A device that leaves for another host drops off this receiver.
  dev->set_leave_hook([self, slot] {
    if (auto r = self.lock()) r->set_online(slot, false);
  });
  slots_.at(slot - 1u) = Slot{dev, online, 0};
  return dev;
}

// Returns null for a slot outside 1 to 6. Nothing is announced: the host learns of the device from
// the next arrival trigger or a later link change.
std::shared_ptr<HidppDevice> Receiver::pair(std::uint8_t slot, DeviceSpec spec, bool online) {
  if (slot < 1 || slot > kSlots) return nullptr;
  std::lock_guard lock(mutex_);
  return install(slot, std::move(spec), online);
}

// Sends no report, unlike the unpair actions in the registers, which announce 0x40. An empty or
// invalid slot is ignored.
void Receiver::unpair(std::uint8_t slot) {
  std::shared_ptr<HidppDevice> gone;
  {
    std::lock_guard lock(mutex_);
    if (slot < 1 || slot > kSlots) return;
    // Moving the pointer out keeps the device alive until the lock is released, and its callback
    // is cleared after that.
    gone = std::move(slots_[slot - 1u].device);
    slots_[slot - 1u] = Slot{};
  }
  if (gone) gone->attach({});
}

// The caller shares ownership, so the device stays usable after it is unpaired. An empty or
// invalid slot gives null.
std::shared_ptr<HidppDevice> Receiver::device(std::uint8_t slot) const {
  std::lock_guard lock(mutex_);
  if (slot < 1 || slot > kSlots) return nullptr;
  return slots_[slot - 1u].device;
}

std::vector<std::uint8_t> Receiver::paired_slots() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> out;
  for (std::uint8_t i = 0; i < kSlots; ++i) {
    if (slots_[i].device) out.push_back(static_cast<std::uint8_t>(i + 1));
  }
  return out;
}

// Caller holds mutex_. The lowest free number wins: with slots 1 and 3 taken the result is 2, and
// with six devices there is none.
std::optional<std::uint8_t> Receiver::free_slot() const {
  for (std::uint8_t i = 0; i < kSlots; ++i) {
    if (!slots_[i].device) return static_cast<std::uint8_t>(i + 1);
  }
  return std::nullopt;
}

// Caller holds mutex_, and the slot must hold a device because the pointer is not checked. For
// product 0xB034 the last two bytes are 0x34, 0xB0, low byte first. The info byte is the kind plus
// 0x20 while online and the kind plus 0x60 while offline.
Report Receiver::connection_report(std::uint8_t slot) const {
  const auto& s = slots_.at(slot - 1u);
  const auto spec = s.device->spec();
  const bool bolt = spec_.family == ReceiverFamily::Bolt;
  const std::uint8_t kind = bolt ? bolt_kind_nibble(spec.kind) : unifying_kind_nibble(spec.kind);
  // Byte 4: kind nibble, bit 5 encrypted link, bit 6 set while the link is down.
  const auto info = static_cast<std::uint8_t>(kind | 0x20 | (s.online ? 0x00 : 0x40));
  return short_report({kShortId, slot, 0x41, static_cast<std::uint8_t>(bolt ? 0x10 : 0x04), info,
                       static_cast<std::uint8_t>(spec.product_id & 0xFF),
                       static_cast<std::uint8_t>(spec.product_id >> 8)});
}

void Receiver::set_online(std::uint8_t slot, bool online) {
  std::optional<Report> link_report;
  std::shared_ptr<HidppDevice> dev;
  {
    std::lock_guard lock(mutex_);
    if (slot < 1 || slot > kSlots || !slots_[slot - 1u].device) return;
    auto& s = slots_[slot - 1u];
    // Setting the state it already has is a no-op, so repeated calls do not produce duplicate
    // notifications.
    if (s.online == online) return;
    // The new state has to be stored before the device speaks, because from_device() drops reports
    // from a slot that is marked offline.
    s.online = online;
    if (wireless_notifications() || !spec_.link_events_require_notifications) link_report = connection_report(slot);
    if (online) dev = s.device;
  }
  // Emitted before the device's own event, so the host hears that the link is up first. Both steps
  // run without the lock because a report from the device comes back through from_device(), which
  // takes it.
  if (link_report) emit(std::move(*link_report));
  // A device that reconnects says so through its wireless status feature.
  if (dev) dev->notify_wireless_status();
}

bool Receiver::online(std::uint8_t slot) const {
  std::lock_guard lock(mutex_);
  // The device check matters: an empty Slot has online set to true by default and would otherwise
  // count as connected.
  if (slot < 1 || slot > kSlots || !slots_[slot - 1u].device) return false;
  return slots_[slot - 1u].online;
}

std::array<std::uint8_t, 3> Receiver::notification_flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

// Goes around the register path, so refuse_notification_write does not apply and no
// acknowledgement is sent.
void Receiver::set_notification_flags(std::array<std::uint8_t, 3> flags) {
  std::lock_guard lock(mutex_);
  flags_ = flags;
}

// Replaces the remaining count instead of adding to it. With 2, the next two triggers stay silent
// and the third announces devices again.
void Receiver::silence_triggers(int count) {
  std::lock_guard lock(mutex_);
  silent_triggers_ = count;
}

bool Receiver::dj_mode() const {
  std::lock_guard lock(mutex_);
  return dj_mode_;
}

// Counts silenced triggers too, since the counter is raised before the silence check.
int Receiver::triggers_seen() const {
  std::lock_guard lock(mutex_);
  return triggers_;
}

bool Receiver::pairing_lock_open() const {
  std::lock_guard lock(mutex_);
  return lock_open_;
}

bool Receiver::discovering() const {
  std::lock_guard lock(mutex_);
  return discovering_;
}

bool Receiver::bolt_pairing_pending() const {
  std::lock_guard lock(mutex_);
  return pairing_.has_value();
}

// Sends nothing, even during discovery; the entry is reported when discovery is next started. Use
// discover() for a device that shows up while it runs.
void Receiver::add_discoverable(Discoverable device) {
  std::lock_guard lock(mutex_);
  discoverable_.push_back(std::move(device));
}

std::shared_ptr<HidppDevice> Receiver::join_unifying(DeviceSpec spec) {
  std::vector<Report> reports;
  std::shared_ptr<HidppDevice> dev;
  {
    std::lock_guard lock(mutex_);
    if (!lock_open_) return nullptr;
    const auto slot = free_slot();
    // The lock closes whether or not a slot is free, so one opening admits at most one device. A
    // null result means either a closed lock or a full receiver.
    lock_open_ = false;
    if (!slot) {
      reports.push_back(short_report({kShortId, 0xFF, 0x4A, 0x00, 0x05}));  // too many devices
    } else {
      dev = install(*slot, std::move(spec), true);
      // The connection report comes before the lock-closed report, so the host knows the new
      // device by the time pairing ends.
      reports.push_back(connection_report(*slot));
      reports.push_back(short_report({kShortId, 0xFF, 0x4A, 0x00, 0x00}));
    }
  }
  for (auto& r : reports) emit(std::move(r));
  return dev;
}

// Caller holds mutex_. Reports are appended to out and not emitted, because this also runs inside
// answer_register(). In the result, byte 3 is 0x02 for success or 0x01 for failure, byte 4 the
// error, bytes 5 to 10 the address and byte 11 the slot.
std::shared_ptr<HidppDevice> Receiver::complete_bolt(std::vector<Outgoing>& out) {
  if (!pairing_) return nullptr;
  Discoverable d = std::move(*pairing_);
  // A moved-from optional still has a value, so without the reset bolt_pairing_pending() would
  // keep returning true. It also ends the attempt when no slot is free.
  pairing_.reset();
  const auto slot = free_slot();
  Report result = long_report({kLongId, 0xFF, 0x54, 0x02, 0x00});
  std::copy(d.address.begin(), d.address.end(), result.begin() + 5);
  if (!slot) {
    result[3] = 0x01;
    result[4] = 0x05;  // too many devices
    out.push_back(now(std::move(result)));
    return nullptr;
  }
  auto dev = install(*slot, std::move(d.spec), true);
  result[11] = *slot;
  out.push_back(now(std::move(result)));
  out.push_back(now(connection_report(*slot)));
  return dev;
}

// Null means that no pairing was waiting or that the slots were full. The second case still sends
// a failure report.
std::shared_ptr<HidppDevice> Receiver::finish_bolt_pairing() {
  std::vector<Outgoing> out;
  std::shared_ptr<HidppDevice> dev;
  {
    std::lock_guard lock(mutex_);
    dev = complete_bolt(out);
  }
  for (auto& o : out) emit(std::move(o.bytes), o.delay);
  return dev;
}

// Does nothing when no pairing is waiting. The report uses the failure layout of complete_bolt(),
// with the caller's error in byte 4.
void Receiver::fail_bolt_pairing(std::uint8_t error) {
  Report r;
  {
    std::lock_guard lock(mutex_);
    if (!pairing_) return;
    r = long_report({kLongId, 0xFF, 0x54, 0x01, error});
    std::copy(pairing_->address.begin(), pairing_->address.end(), r.begin() + 5);
    pairing_.reset();
  }
  emit(std::move(r));
}

// Ends one thing per call, the pairing lock before discovery. A Bolt pairing that waits after its
// passkey is left pending.
void Receiver::expire_pairing() {
  std::optional<Report> r;
  {
    std::lock_guard lock(mutex_);
    if (lock_open_) {
      lock_open_ = false;
      r = short_report({kShortId, 0xFF, 0x4A, 0x00, 0x00});
    } else if (discovering_) {
      discovering_ = false;
      r = short_report({kShortId, 0xFF, 0x53, 0x01, 0x00});
    }
  }
  if (r) emit(std::move(*r));
}

// Bytes 3 and 4 hold the key, low byte first, and byte 5 the part number, 0 here and 1 in
// discovery_name(). The shared key lets the host join the two parts of one device.
Report Receiver::discovery_info(const Discoverable& d, std::uint16_t key) {
  Report info = long_report({kLongId, 0xFF, 0x4F, static_cast<std::uint8_t>(key & 0xFF),
                             static_cast<std::uint8_t>(key >> 8), 0x00});
  info[7] = bolt_kind_nibble(d.spec.kind);
  info[8] = static_cast<std::uint8_t>(d.spec.product_id & 0xFF);
  info[9] = static_cast<std::uint8_t>(d.spec.product_id >> 8);
  std::copy(d.address.begin(), d.address.end(), info.begin() + 10);
  info[18] = d.auth_method;
  return info;
}

Report Receiver::discovery_name(const Discoverable& d, std::uint16_t key) {
  Report name = long_report({kLongId, 0xFF, 0x4F, static_cast<std::uint8_t>(key & 0xFF),
                             static_cast<std::uint8_t>(key >> 8), 0x01});
  const std::string& n = d.spec.codename.empty() ? d.spec.name : d.spec.codename;
  // Thirteen is what remains of a 20-byte report after seven header bytes. "MX Mouse" gives length
  // 8 and fills bytes 7 to 14; longer names are cut.
  const std::size_t len = std::min<std::size_t>(13, n.size());
  name[6] = static_cast<std::uint8_t>(len);
  std::copy_n(n.begin(), len, name.begin() + 7);
  return name;
}

void Receiver::discover(Discoverable device, DiscoveryParts parts) {
  std::vector<Report> reports;
  {
    std::lock_guard lock(mutex_);
    discoverable_.push_back(device);
    if (discovering_) {
      // The device was just appended, so size minus one is its index. The third entry gets 0x0102,
      // the same key that a later discovery start gives it.
      const auto key = static_cast<std::uint16_t>(0x0100 + discoverable_.size() - 1);
      Report info = discovery_info(device, key);
      Report name = discovery_name(device, key);
      if (parts == DiscoveryParts::NameThenInfo) reports.push_back(std::move(name));
      reports.push_back(std::move(info));
      if (parts == DiscoveryParts::InfoThenName) reports.push_back(std::move(name));
    }
  }
  for (auto& r : reports) emit(std::move(r));
}

// No device is created and no slot is used. With the lock already closed nothing is sent.
void Receiver::refuse_unifying_join(std::uint8_t error) {
  {
    std::lock_guard lock(mutex_);
    if (!lock_open_) return;
    lock_open_ = false;
  }
  emit(short_report({kShortId, 0xFF, 0x4A, 0x00, error}));
}

std::optional<PairRequest> Receiver::last_pair_request() const {
  std::lock_guard lock(mutex_);
  return last_pair_request_;
}

void Receiver::from_device(std::uint8_t slot, const HidppDevice* device, Outgoing out) {
  {
    std::lock_guard lock(mutex_);
    const auto& s = slots_.at(slot - 1u);
    // A device that was replaced or unpaired may still hold its old callback. The identity check
    // stops its reports from appearing under the slot's new owner, and reports from an offline
    // device are lost as they would be over the air.
    if (s.device.get() != device || !s.online) return;
  }
  emit(std::move(out.bytes), out.delay);
}

void Receiver::answer(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  // Length and report id must both match. The length is tested first, so an empty request is not
  // indexed, and anything unrecognised is dropped without an answer.
  const bool is_short = request.size() == kShortLen && request[0] == kShortId;
  const bool is_long = request.size() == kLongLen && request[0] == kLongId;
  // Per-key lighting reports pass through to the slot they address.
  if (request.size() == kRawLightingLen && request[0] == kRawLightingId) {
    if (request[1] != 0xFF) forward(request, out);
    return;
  }
  if (request.size() == kDjShortLen && request[0] == kDjShortId) return answer_dj(request, out);
  if (!is_short && !is_long) return;
  if (request[1] == 0xFF) {
    answer_register(request, out);
  } else {
    forward(request, out);
  }
}

// An index outside 1 to 6 gets no answer. With the error options unset, a request to an empty or
// offline slot also goes unanswered, and the host has to run into its own timeout.
void Receiver::forward(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  const std::uint8_t slot = request[1];
  if (slot < 1 || slot > kSlots) return;
  std::shared_ptr<HidppDevice> dev;
  std::optional<std::uint8_t> error;
  {
    std::lock_guard lock(mutex_);
    auto& s = slots_[slot - 1u];
    if (s.device) ++s.requests;
    if (!s.device) {
      error = spec_.empty_slot_error;
    } else if (!s.online) {
      error = spec_.offline_error;
    } else {
      // Copying the pointer keeps the device alive if another thread unpairs it before it has
      // handled the request.
      dev = s.device;
    }
  }
  if (!dev) {
    if (error) out.push_back(now(v10_error(slot, request[2], request[3], *error)));
    return;
  }
  // Called without the lock, because a request can make the device leave for another host, and its
  // leave hook then calls set_online(), which locks mutex_.
  for (auto& o : dev->handle(request)) out.push_back(std::move(o));
}

void Receiver::answer_dj(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  std::lock_guard lock(mutex_);
  if (!spec_.dj || request[1] != 0xFF) return;
  switch (request[2]) {
    case 0x80:  // switch to DJ mode; no answer
      dj_mode_ = true;
      return;
    case 0x81: {  // paired devices: one "device paired" report each
      // Slots are gathered first because each report has to say whether another follows. With
      // slots 1 and 4 paired, byte 3 is 0x01 in the first report and 0x00 in the second.
      std::vector<std::uint8_t> paired;
      for (std::uint8_t slot = 1; slot <= kSlots; ++slot) {
        if (slots_[slot - 1u].device) paired.push_back(slot);
      }
      for (std::size_t i = 0; i < paired.size(); ++i) {
        const auto spec = slots_[paired[i] - 1u].device->spec();
        const bool keys = spec.kind == DeviceKind::Keyboard || spec.kind == DeviceKind::Numpad;
        // Bit n: the device sends input report n (1 keyboard, 2 mouse, 3
        // consumer keys, 4 system keys, 8 media centre).
        const std::uint32_t reports = keys ? 0x0000011A : 0x00000004;
        Report r(kDjShortLen, 0);
        r[0] = kDjShortId;
        r[1] = paired[i];
        r[2] = 0x41;
        r[3] = static_cast<std::uint8_t>(i + 1 < paired.size() ? 0x01 : 0x00);  // bit 0: more reports follow
        r[4] = static_cast<std::uint8_t>(spec.product_id & 0xFF);
        r[5] = static_cast<std::uint8_t>(spec.product_id >> 8);
        // Low byte first: the keyboard mask 0x0000011A becomes 1A 01 00 00 in bytes 6 to 9.
        for (std::size_t b = 0; b < 4; ++b) r[6 + b] = static_cast<std::uint8_t>(reports >> (8 * b));
        out.push_back(now(std::move(r)));
      }
      // An empty receiver still sends one report, so the host can tell "none paired" from no
      // answer.
      if (paired.empty()) {
        Report r(kDjShortLen, 0);
        r[0] = kDjShortId;
        r[1] = 0x01;
        r[2] = 0x41;
        r[3] = 0x02;  // bit 1: no device is paired
        out.push_back(now(std::move(r)));
      }
      return;
    }
    default:
      return;
  }
}

// The count belongs to the pairing, not the slot number: unpairing or pairing again sets it back
// to zero.
std::size_t Receiver::requests_to(std::uint8_t slot) const {
  if (slot < 1 || slot > kSlots) return 0;
  std::lock_guard lock(mutex_);
  return slots_[slot - 1u].requests;
}

// Runs for index 0xFF, after answer() has checked the length, so the four header bytes can be cut
// off. The sub-id picks the operation and the register comes second. Failures use 0x01 for an
// unknown sub-id, 0x02 for a register this receiver lacks and, by default, 0x03 for a bad value or
// slot.
void Receiver::answer_register(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  const std::uint8_t sub = request[2];
  const std::uint8_t reg = request[3];
  const auto p = request.subspan(4);
  const bool bolt = spec_.family == ReceiverFamily::Bolt;
  const auto fail = [&](std::uint8_t code) { out.push_back(now(v10_error(0xFF, sub, reg, code))); };
  const auto ack = [&] { out.push_back(now(short_report({kShortId, 0xFF, sub, reg}))); };

  // Held for the whole switch, so the cases append to out and call only helpers that expect the
  // lock.
  std::lock_guard lock(mutex_);
  switch (sub) {
    case 0x80:  // write short register
      switch (reg) {
        case 0x00:
          if (spec_.refuse_notification_write) return fail(*spec_.refuse_notification_write);
          // Bit 0 of the second byte is what wireless_notifications() tests: writing 00 01 00
          // turns link announcements on. A refused write leaves the old flags in place.
          flags_ = {at(p, 0), at(p, 1), at(p, 2)};
          return ack();
        case 0x02: {
          if (at(p, 0) != 0x02) return fail(0x03);
          // The acknowledgement precedes the announcements, and it is sent even when the trigger
          // is silenced or notifications are off.
          ack();
          ++triggers_;
          if (silent_triggers_ > 0) {
            --silent_triggers_;
            return;
          }
          if (spec_.arrival_requires_notifications && !wireless_notifications()) return;
          // Offline devices are announced as well, with the link-down bit set, in ascending slot
          // order.
          for (std::uint8_t slot = 1; slot <= kSlots; ++slot) {
            if (slots_[slot - 1u].device) out.push_back(now(connection_report(slot)));
          }
          return;
        }
        case 0xB2:
          if (bolt) return fail(0x02);
          switch (at(p, 0)) {
            case 0x01:
              // Opening the lock pairs nothing by itself; a device enters through join_unifying().
              lock_open_ = true;
              ack();
              out.push_back(now(short_report({kShortId, 0xFF, 0x4A, 0x01, 0x00})));
              return;
            case 0x02:
              lock_open_ = false;
              ack();
              out.push_back(now(short_report({kShortId, 0xFF, 0x4A, 0x00, 0x00})));
              return;
            case 0x03: {
              const std::uint8_t slot = at(p, 1);
              if (slot < 1 || slot > kSlots || !slots_[slot - 1u].device) return fail(0x03);
              // The callback has to be cleared while the slot still points to the device, since
              // the next line drops that pointer.
              slots_[slot - 1u].device->attach({});
              slots_[slot - 1u] = Slot{};
              ack();
              out.push_back(now(short_report({kShortId, slot, 0x40, 0x02})));
              return;
            }
            default:
              return fail(0x03);
          }
        case 0xC0:
          if (!bolt) return fail(0x02);
          // The action is the second payload byte here, while registers 0xB2 and 0xC1 carry it in
          // the first.
          if (at(p, 1) == 0x01) {
            discovering_ = true;
            ack();
            out.push_back(now(short_report({kShortId, 0xFF, 0x53, 0x00, 0x00})));
            // Entries stay in the list after pairing, so a device that is already paired is
            // reported again. Its index fixes its key: entry 0 is 0x0100, entry 1 is 0x0101.
            for (std::size_t i = 0; i < discoverable_.size(); ++i) {
              const auto& d = discoverable_[i];
              const auto key = static_cast<std::uint16_t>(0x0100 + i);
              Report info = discovery_info(d, key);
              Report name = discovery_name(d, key);
              out.push_back(now(std::move(info)));
              out.push_back(now(std::move(name)));
            }
            return;
          }
          if (at(p, 1) == 0x02) {
            discovering_ = false;
            ack();
            out.push_back(now(short_report({kShortId, 0xFF, 0x53, 0x01, 0x00})));
            return;
          }
          return fail(0x03);
        default:
          return fail(0x02);
      }
    case 0x81:  // read short register
      switch (reg) {
        case 0x00:
          out.push_back(now(short_report({kShortId, 0xFF, 0x81, 0x00, flags_[0], flags_[1], flags_[2]})));
          return;
        case 0x02: {
          // Counts paired devices whether or not their link is up.
          const auto count = static_cast<std::uint8_t>(
              std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.device != nullptr; }));
          out.push_back(now(short_report({kShortId, 0xFF, 0x81, 0x02, 0x00, count, 0x00})));
          return;
        }
        default:
          return fail(0x02);
      }
    case 0x82:  // write long register
      if (!bolt || reg != 0xC1) return fail(0x02);
      switch (at(p, 0)) {
        case 0x01: {
          std::array<std::uint8_t, 6> address{};
          for (std::size_t i = 0; i < 6; ++i) address[i] = at(p, 2 + i);
          // Recorded before the address is looked up, so last_pair_request() also shows requests
          // that fail. The address is in payload bytes 2 to 7, followed by the authentication
          // method and entropy.
          last_pair_request_ = PairRequest{address, at(p, 8), at(p, 9)};
          const auto it = std::find_if(discoverable_.begin(), discoverable_.end(),
                                       [&](const Discoverable& d) { return d.address == address; });
          if (it == discoverable_.end()) return fail(0x03);
          ack();
          // Discovery ends here without a 0x53 report, unlike an explicit stop.
          discovering_ = false;
          // A copy, so the entry can be found and paired again. It replaces a pairing that was
          // still waiting.
          pairing_ = *it;
          if (!pairing_->passkey.empty()) {
            Report key = long_report({kLongId, 0xFF, 0x4D, 0x00});
            // At most six characters go into bytes 4 to 9, directly before the address in bytes 10
            // to 15.
            const std::size_t len = std::min<std::size_t>(6, pairing_->passkey.size());
            std::copy_n(pairing_->passkey.begin(), len, key.begin() + 4);
            std::copy(address.begin(), address.end(), key.begin() + 10);
            out.push_back(now(std::move(key)));
            // Leaves the pairing waiting for finish_bolt_pairing() or fail_bolt_pairing(). A
            // device without a passkey skips this check and completes at once, whatever
            // auto_complete says.
            if (!pairing_->auto_complete) return;
          }
          complete_bolt(out);
          return;
        }
        case 0x02:
          // Acknowledged even if nothing was waiting, and no 0x54 result follows.
          pairing_.reset();
          return ack();
        case 0x03: {
          const std::uint8_t slot = at(p, 1);
          if (slot < 1 || slot > kSlots || !slots_[slot - 1u].device) return fail(0x03);
          slots_[slot - 1u].device->attach({});
          slots_[slot - 1u] = Slot{};
          ack();
          out.push_back(now(short_report({kShortId, slot, 0x40, 0x02})));
          return;
        }
        default:
          return fail(0x03);
      }
    case 0x83: {  // read long register
      // Zero-filled, so short texts and unset fields read as zero bytes.
      std::array<std::uint8_t, 16> v{};
      if (reg == 0xFB && bolt) {
        std::copy_n(spec_.unique_id.begin(), std::min<std::size_t>(16, spec_.unique_id.size()), v.begin());
        out.push_back(now(long_value(reg, v)));
        return;
      }
      if (reg != 0xB5) return fail(0x02);
      const std::uint8_t page = at(p, 0);
      // The page is echoed so the host can tell which read is being answered.
      v[0] = page;
      // The returned pointer refers into slots_ and is valid only while the lock is held. Invalid
      // and empty slots both give null, so they get the same error.
      const auto slot_at = [&](std::uint8_t s) -> const Slot* {
        return s >= 1 && s <= kSlots && slots_[s - 1u].device ? &slots_[s - 1u] : nullptr;
      };
      // The limit must keep the text inside the 16 bytes of v: position 2 plus a length byte
      // leaves 13, position 1 leaves 14.
      const auto put_name = [&](const std::string& n, std::size_t len_pos, std::size_t max) {
        const std::size_t len = std::min(max, n.size());
        v[len_pos] = static_cast<std::uint8_t>(len);
        std::copy_n(n.begin(), len, v.begin() + static_cast<std::ptrdiff_t>(len_pos + 1));
      };
      if (bolt) {
        if (page >= 0x51 && page <= 0x56) {
          // The low nibble is the slot, so page 0x53 reads slot 3.
          const Slot* s = slot_at(page & 0x0F);
          if (!s) return fail(spec_.empty_pairing_info_error);
          const auto d = s->device->spec();
          v[1] = static_cast<std::uint8_t>(bolt_kind_nibble(d.kind) | (s->online ? 0x00 : 0x40));
          v[2] = static_cast<std::uint8_t>(d.product_id >> 8);
          v[3] = static_cast<std::uint8_t>(d.product_id & 0xFF);
          std::copy(d.unit_id.begin(), d.unit_id.end(), v.begin() + 4);
        } else if (page >= 0x61 && page <= 0x66 && at(p, 1) == 0x01) {
          const Slot* s = slot_at(static_cast<std::uint8_t>(page - 0x60));
          if (!s) return fail(spec_.empty_pairing_info_error);
          v[1] = 0x01;
          put_name(s->device->spec().codename, 2, 13);
        } else {
          return fail(0x03);
        }
      } else {
        if (page == 0x03) {
          std::copy(spec_.uid.begin(), spec_.uid.end(), v.begin() + 1);
        } else if (page >= 0x20 && page <= 0x25) {
          // Unifying pages count from zero, hence the + 1: page 0x20 is slot 1 and 0x25 is slot 6.
          // The 0x30 and 0x40 pages follow the same rule.
          const Slot* s = slot_at(static_cast<std::uint8_t>(page - 0x20 + 1));
          if (!s) return fail(spec_.empty_pairing_info_error);
          const auto d = s->device->spec();
          v[2] = 0x08;  // report interval
          // The product id is high byte first on this page, the reverse of connection_report():
          // 0xB034 is stored as 0xB0, 0x34.
          v[3] = static_cast<std::uint8_t>(d.product_id >> 8);
          v[4] = static_cast<std::uint8_t>(d.product_id & 0xFF);
          v[7] = unifying_kind_nibble(d.kind);
        } else if (page >= 0x30 && page <= 0x35) {
          const Slot* s = slot_at(static_cast<std::uint8_t>(page - 0x30 + 1));
          if (!s) return fail(spec_.empty_pairing_info_error);
          const auto d = s->device->spec();
          std::copy(d.unit_id.begin(), d.unit_id.end(), v.begin() + 1);
        } else if (page >= 0x40 && page <= 0x45) {
          const Slot* s = slot_at(static_cast<std::uint8_t>(page - 0x40 + 1));
          if (!s) return fail(spec_.empty_pairing_info_error);
          put_name(s->device->spec().codename, 1, 14);
        } else {
          return fail(0x03);
        }
      }
      out.push_back(now(long_value(reg, v)));
      return;
    }
    default:
      return fail(0x01);
  }
}

}  // namespace quillfen::kit::emulator
