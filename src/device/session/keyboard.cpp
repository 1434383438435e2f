#include "device/session/keyboard.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/text.hpp"
#include "device/reprog_controls.hpp"
#include "device/session/gesture/arm.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/root.hpp"
#include "log/log.hpp"

namespace quillfen::device::session::keyboard {

namespace {

using capture_restore::CapturedControl;
using capture_restore::PendingRestore;
using core::hid::route::DeviceRoute;
using hidpp::feature::reprog_controls::ControlInfo;

namespace rc = reprog_controls;
using gesture::accum::CaptureTag;

constexpr auto kReprogControls5 = hidpp::feature::FeatureId::ReprogControls5;

// The held-down set behind its own lock; the rest is fixed when the listener
// is added.
struct KeyListener {
  KeyListener(CaptureSender tx, KeyboardKeyTable k, std::uint8_t dev, std::uint8_t feat)
      : inputs(std::move(tx)), keys(std::move(k)), device_index(dev), feature_index(feat) {}
  CaptureSender inputs;
  const KeyboardKeyTable keys;
  const std::uint8_t device_index;
  const std::uint8_t feature_index;
  std::mutex lock;
  std::set<ControlId> held;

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
    return info.cid == cid && (rc::flags_word(info) & rc::kFlagDivertable) != 0;
  });
}

}  // namespace

asio::awaitable<std::expected<std::optional<PendingRestore>, KeyboardFailure>> run_capture(
    DeviceRoute route, KeyboardKeyTable keys, SessionLinks links) {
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

  std::vector<CapturedControl> saved;
  KeyboardKeyTable captured;
  for (const auto& [cid, key] : keys) {
    if (reserved(cid.value)) {
      QF_WARN(kTarget, "reserved control requested as a keyboard key — left native",
              {{"cid", core::text::hex4(cid.value)}});
      continue;
    }
    if (!divertable(*table, cid.value)) {
      QF_DEBUG(kTarget, "bound key not divertable on this keyboard — left native",
               {{"cid", core::text::hex4(cid.value)}});
      continue;
    }
    auto done = co_await gesture::divert_control(feature, cid.value, false, saved);
    if (!done) {
      auto job = PendingRestore::make(std::move(saved), feature_index, std::nullopt, route, routed->channel);
      co_return std::unexpected(
          co_await restore::restore_after_session(std::move(job), std::move(done.error()), links.cache));
    }
    captured.emplace(cid, key);
  }

  RearmRecipe recipe;
  for (const auto& c : saved) recipe.controls.push_back({c, false});
  recipe.reprog = feature;
  recipe.warn_target = kTarget;
  recipe.warn_message = "re-divert after wake failed — key stays native until next wake";

  const auto key_count = captured.size();
  auto state = std::make_shared<KeyListener>(links.inputs, std::move(captured), index, feature_index);
  SessionSetup setup{
      .routed = *routed,
      .device = std::move(device),
      .capture = "keyboard key",
      .listener = key_listener(std::move(state)),
      .registration = std::nullopt,
      .start_listener = {},
      .activity = nullptr,
      .rearm = std::move(recipe),
      .reset_listener = {},  // the next notification releases what is held
      .restore_job = PendingRestore::make(std::move(saved), feature_index, std::nullopt, route, routed->channel),
      .announce =
          [index, key_count](bool wake_rearm) {
            QF_INFO(kTarget, "keyboard key capture active",
                    {{"index", index}, {"keys", key_count}, {"wake_rearm", wake_rearm}});
          },
  };
  auto owed = co_await capture::run(std::move(setup), std::move(links));
  co_return Result(std::move(owed));
}

}  // namespace quillfen::device::session::keyboard
