#include "device/session/keyboard.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/text.hpp"
#include "device/session/gesture/arm.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/root.hpp"
#include "log/log.hpp"
#include "rt/select.hpp"

namespace quillfen::device::session::keyboard {

namespace {

using capture_restore::CapturedControl;
using capture_restore::PendingRestore;
using core::hid::route::DeviceRoute;
using core::binding::Cid;
using hidpp::feature::reprog_controls::ControlInfo;

namespace rc = hidpp::feature::reprog_controls;
using gesture::accum::CaptureTag;

constexpr auto kReprogControls5 = hidpp::feature::FeatureId::ReprogControls5;

// The captured keys and the held-down set behind one lock: a change of the
// key table adds a key before its divert and drops it after its restore.
struct KeyListener {
  KeyListener(CaptureSender tx, std::uint8_t dev, std::uint8_t feat)
      : inputs(std::move(tx)), device_index(dev), feature_index(feat) {}
  CaptureSender inputs;
  const std::uint8_t device_index;
  const std::uint8_t feature_index;
  std::mutex lock;
  KeyboardKeyTable keys;  // guarded by `lock`
  std::set<ControlId> held;

  void set(Cid cid, std::uint32_t key) {
    std::lock_guard guard(lock);
    keys.insert_or_assign(cid, key);
  }
  // No release for a dropped key that is held: its presses end with the
  // table that bound it.
  void drop(Cid cid) {
    std::lock_guard guard(lock);
    keys.erase(cid);
    held.erase(cid.value);
  }
  KeyboardKeyTable current() {
    std::lock_guard guard(lock);
    return keys;
  }
  std::size_t size() {
    std::lock_guard guard(lock);
    return keys.size();
  }

  void on_report(const hidpp::HidppMessage& report) {
    const auto event = hidpp::feature::reprog_controls::decode_event(report, device_index, feature_index);
    if (!event) return;
    const auto* buttons = std::get_if<hidpp::feature::reprog_controls::DivertedButtons>(&event->value);
    if (!buttons) return;
    std::lock_guard guard(lock);
    for (const auto& [cid, key] : keys) {
      const bool down = cid.value != 0 && std::find(buttons->cids.begin(), buttons->cids.end(), cid.value) !=
                                              buttons->cids.end();
      const bool was = held.contains(cid.value);
      if (down && !was) {
        inputs.send(key_event(CaptureTag::ButtonPress, key));
        held.insert(cid.value);
      } else if (!down && was) {
        inputs.send(key_event(CaptureTag::ButtonRelease, key));
        held.erase(cid.value);
      }
    }
  }
};

hidpp::channel::NotificationListener key_listener(std::shared_ptr<KeyListener> state) {
  return hidpp::channel::make_listener([state](const hidpp::HidppMessage& report, bool answered) {
    if (!answered) state->on_report(report);
  });
}

bool reserved(ControlId cid) {
  return std::find(kReservedControls.begin(), kReservedControls.end(), cid) != kReservedControls.end();
}

bool divertable(const std::vector<ControlInfo>& table, ControlId cid) {
  return std::any_of(table.begin(), table.end(), [&](const ControlInfo& info) {
    return info.cid == cid && (info.flags_word() & rc::kFlagDivertable) != 0;
  });
}

// Whether a bound key is taken: reserved and undivertable keys are left
// native, each with its message.
bool takeable(const std::vector<ControlInfo>& table, ControlId cid) {
  if (reserved(cid)) {
    QF_WARN(kTarget, "reserved control requested as a keyboard key — left native", {{"cid", core::text::hex4(cid)}});
    return false;
  }
  if (!divertable(table, cid)) {
    QF_DEBUG(kTarget, "bound key not divertable on this keyboard — left native", {{"cid", core::text::hex4(cid)}});
    return false;
  }
  return true;
}

rc::ControlReporting divert_of(const CapturedControl& saved) {
  rc::ControlReporting divert;
  divert.divert = true;
  divert.raw_xy = false;
  divert.remap = saved.before.remap;
  return divert;
}

// What a running session has done to the keyboard, kept up to date as the
// key table changes.
class KeyState final : public SessionChanges {
 public:
  KeyState(hidpp::feature::FeatureHandle feature, std::vector<ControlInfo> table, std::shared_ptr<KeyListener> listener,
           DeviceRoute route, KeyTableUpdates updates)
      : feature_(std::move(feature)),
        table_(std::move(table)),
        listener_(std::move(listener)),
        route_(std::move(route)),
        updates_(std::move(updates)) {}

  // Every key the session changed, in the order handled: the restore list.
  std::vector<CapturedControl> saved;

  std::optional<PendingRestore> restore_job() const {
    return PendingRestore::make(saved, feature_.feature_index, std::nullopt, route_, feature_.channel);
  }
  RearmRecipe recipe() const {
    RearmRecipe recipe;
    for (const auto& c : saved)
      if (!given_back_.contains(c.cid)) recipe.controls.push_back({c, false});
    recipe.reprog = feature_;
    recipe.warn_target = kTarget;
    recipe.warn_message = "re-divert after wake failed — key stays native until next wake";
    return recipe;
  }

  bool open() const override { return updates_.has_value(); }
  std::optional<bool> poll() override {
    if (updates_->has_changed()) return true;
    if (updates_->is_closed()) return false;
    return std::nullopt;
  }
  void listen(rt::Listen& l) override { updates_->listen(l); }

  asio::awaitable<void> apply(RearmRecipe& rearm, std::optional<PendingRestore>& restore) override {
    if (updates_->is_closed() && !updates_->has_changed()) {
      updates_.reset();
      co_return;
    }
    const KeyboardKeyTable wanted = *updates_->borrow_and_update();
    const KeyboardKeyTable current = listener_->current();
    std::size_t added = 0;
    std::size_t dropped = 0;
    for (const auto& [cid, key] : current) {
      if (wanted.contains(cid)) continue;
      ++dropped;
      co_await give_back(cid.value);
      listener_->drop(cid);
    }
    for (const auto& [cid, key] : wanted) {
      if (current.contains(cid)) {
        if (current.at(cid) != key) listener_->set(cid, key);
        continue;
      }
      if (!takeable(table_, cid.value)) continue;
      const bool taken = co_await take(cid.value, key);
      if (taken) ++added;
    }
    QF_DEBUG(kTarget, "keyboard key table changed", {{"added", added}, {"dropped", dropped}});
    rearm = recipe();
    restore = restore_job();
  }

  // Diverts one key, recording its reporting first (once: a key given back
  // without success keeps what was read before the session changed it).
  asio::awaitable<std::expected<void, CaptureError>> divert(ControlId cid, std::uint32_t key) {
    auto it = std::find_if(saved.begin(), saved.end(), [&](const CapturedControl& c) { return c.cid == cid; });
    if (it == saved.end()) {
      auto before = co_await rc::get_reporting(feature_, cid);
      if (!before) co_return std::unexpected(SessionError::from_hidpp(before.error()));
      saved.push_back({cid, *before});
      it = saved.end() - 1;
    }
    given_back_.erase(cid);
    // Listening before the write: a diverted key reports to nobody else.
    listener_->set(Cid{cid}, key);
    auto written = co_await rc::set_reporting(feature_, cid, divert_of(*it));
    if (!written) co_return std::unexpected(SessionError::from_hidpp(written.error()));
    co_return std::expected<void, CaptureError>{};
  }

 private:
  // An added key that cannot be read stays native; one whose write fails
  // stays in the re-arm recipe, so the next wake diverts it.
  asio::awaitable<bool> take(ControlId cid, std::uint32_t key) {
    auto done = co_await divert(cid, key);
    if (done) co_return true;
    const bool recorded =
        std::any_of(saved.begin(), saved.end(), [&](const CapturedControl& c) { return c.cid == cid; });
    QF_DEBUG(kTarget, recorded ? "added key not diverted — diverted again at the next wake"
                               : "added key not diverted — left native",
             {{"cid", core::text::hex4(cid)}, {"error", done.error().to_string()}});
    if (!recorded) listener_->drop(Cid{cid});
    co_return recorded;
  }

  // Writes a dropped key's saved reporting back, undiverted. One that the
  // keyboard does not take stays on the restore list for the session's end.
  asio::awaitable<void> give_back(ControlId cid) {
    given_back_.insert(cid);
    auto it = std::find_if(saved.begin(), saved.end(), [&](const CapturedControl& c) { return c.cid == cid; });
    if (it == saved.end()) co_return;
    rc::ControlReporting native;
    native.divert = false;
    native.raw_xy = false;
    native.remap = it->before.remap;
    auto written = co_await rc::set_reporting(feature_, cid, native);
    if (!written) {
      QF_DEBUG(kTarget, "dropped key not given back — left to the session's restore",
               {{"cid", core::text::hex4(cid)}, {"error", written.error().debug()}});
      co_return;
    }
    saved.erase(it);
    given_back_.erase(cid);
  }

  hidpp::feature::FeatureHandle feature_;
  std::vector<ControlInfo> table_;
  std::shared_ptr<KeyListener> listener_;
  DeviceRoute route_;
  KeyTableUpdates updates_;
  std::set<ControlId> given_back_;  // on the restore list, out of the recipe
};

}  // namespace

asio::awaitable<std::expected<std::optional<PendingRestore>, KeyboardFailure>> run_capture(
    DeviceRoute route, KeyboardKeyTable keys, SessionLinks links, KeyTableUpdates updates) {
  using Result = std::expected<std::optional<PendingRestore>, KeyboardFailure>;
  const auto fail = [](CaptureError e) { return Result(std::unexpected(KeyboardFailure{std::move(e), std::nullopt})); };

  auto routed = capture::resolve_for_capture(links.cache, links.gate, route);
  if (!routed) co_return fail(std::move(routed.error()));
  auto opened = co_await capture::open_device(*routed);
  if (!opened) co_return fail(std::move(opened.error()));
  auto device = std::move(*opened);
  const auto index = device.device_index();

  auto lookup = co_await hidpp::feature::root::get_feature(device.root()->handle, kReprogControls5);
  if (!lookup) co_return fail(SessionError::from_hidpp(lookup.error()));
  if (!*lookup) co_return fail(CaptureError(CaptureError::Hidpp{"keyboard exposes no 0x1b04 reprog controls"}));
  const auto feature_index = (*lookup)->index;
  // Held for the whole session; its own queue is never read.
  auto observation = std::make_shared<hidpp::feature::reprog_controls::ReprogControlsObservation>(
      hidpp::feature::reprog_controls::observe_reprog_controls(routed->channel, index, feature_index));
  const hidpp::feature::FeatureHandle feature{routed->channel, index, feature_index};

  auto table = co_await gesture::read_control_table(feature);
  if (!table) co_return fail(SessionError::from_hidpp(table.error()));

  // Listening before the first divert, so a key pressed while a later
  // arming request waits for its reply is not lost.
  auto listener = std::make_shared<KeyListener>(links.inputs, index, feature_index);
  auto registration = routed->channel->add_listener(key_listener(listener));
  auto state = std::make_shared<KeyState>(feature, *table, listener, route, std::move(updates));
  for (const auto& [cid, key] : keys) {
    if (!takeable(*table, cid.value)) continue;
    auto done = co_await state->divert(cid.value, key);
    if (!done) {
      listener->drop(cid);
      co_return std::unexpected(
          co_await restore::restore_after_session(state->restore_job(), std::move(done.error()), links.cache));
    }
  }

  const auto key_count = listener->size();
  SessionSetup setup{
      .routed = *routed,
      .device = std::move(device),
      .capture = "keyboard key",
      .listener = nullptr,
      .registration = std::move(registration),
      .start_listener = {},
      .activity = nullptr,
      .rearm = state->recipe(),
      .reset_listener = {},  // the next notification releases what is held
      .restore_job = state->restore_job(),
      .announce =
          [index, key_count](bool wake_rearm) {
            QF_INFO(kTarget, "keyboard key capture active",
                    {{"index", index}, {"keys", key_count}, {"wake_rearm", wake_rearm}});
          },
      .changes = state,
  };
  auto owed = co_await capture::run(std::move(setup), std::move(links));
  co_return Result(std::move(owed));
}

}  // namespace quillfen::device::session::keyboard
