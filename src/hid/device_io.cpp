#include "hid/device_io.hpp"

namespace quillfen::hid::device_io {

namespace {

// The cell keeps one writer of its own for the life of the process, so the
// gate never closes. Leaked on purpose.
struct ProcessGate {
  rt::Watch<bool>::Sender sender;
  rt::Watch<bool>::Receiver receiver;
};

ProcessGate& process_gate() {
  static ProcessGate* gate = [] {
    auto [tx, rx] = rt::watch<bool>(false);
    return new ProcessGate{std::move(tx), std::move(rx)};
  }();
  return *gate;
}

}  // namespace

DeviceIoGate DeviceIoGate::subscribe() { return DeviceIoGate(process_gate().sender.subscribe()); }

asio::awaitable<std::optional<bool>> DeviceIoGate::poll_changed() {
  // (No co_await inside conditions: g++ 12 miscompiles some of those.)
  const bool changed = co_await receiver_.changed();
  if (!changed) co_return std::nullopt;
  co_return !*receiver_.borrow();
}

asio::awaitable<bool> DeviceIoGate::wait_until_resumed() {
  for (;;) {
    if (is_open()) co_return true;
    const std::optional<bool> changed = co_await poll_changed();
    if (!changed) co_return false;
  }
}

DeviceIoGateWriter DeviceIoGateWriter::process() { return DeviceIoGateWriter(process_gate().sender); }

void DeviceIoGateWriter::set_suspended(bool suspended) {
  sender_.send_if_modified([suspended](bool& value) {
    if (value == suspended) return false;
    value = suspended;
    return true;
  });
}

std::pair<DeviceIoGateWriter, DeviceIoGate> make_gate() {
  auto [tx, rx] = rt::watch<bool>(false);
  return {DeviceIoGateWriter(std::move(tx)), DeviceIoGate(std::move(rx))};
}

}  // namespace quillfen::hid::device_io
