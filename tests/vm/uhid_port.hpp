// The emulator's uhid port: serves one device model through /dev/uhid, so the
// same receiver, device or light that a socketpair test uses appears to the
// real kernel as a hidraw node. The kernel's own drivers bound to the device
// reach the model too, through SET_REPORT.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/emulator/model.hpp"
#include "vm/uhid_device.hpp"

namespace quillfen::testkit {

class UhidPort {
 public:
  // Creates the uhid device from the model's description and serves it from
  // a thread of its own; none when uhid refuses.
  static std::unique_ptr<UhidPort> serve(std::shared_ptr<kit::emulator::Model> model,
                                         std::string* error = nullptr);
  ~UhidPort();
  UhidPort(const UhidPort&) = delete;
  UhidPort& operator=(const UhidPort&) = delete;

  // The device goes away from the kernel (its hidraw node is removed).
  void unplug();
  // Stops (and resumes) reading /dev/uhid: the device no longer takes the
  // host's output reports, which the kernel then queues or drops.
  void pause_reading(bool paused);
  // Every output report written through the node (hidraw), in order.
  std::vector<kit::emulator::Report> received() const;
  // Every request the kernel's own drivers sent (a SET_REPORT of an output
  // report, as hid-logitech-dj and hid-logitech-hidpp send theirs), in
  // order. The model answers them as it answers the node's.
  std::vector<kit::emulator::Report> kernel_requests() const;
  // Until `done` holds, looked at again each time the model has answered a
  // report; true when it held within `limit`. `done` runs on the caller's
  // thread with no lock of the port held.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

 private:
  UhidPort(std::shared_ptr<kit::emulator::Model> model, UhidDevice device);
  void run();
  void send(const kit::emulator::Outgoing& out);
  void serve_request(kit::emulator::Report report, bool from_kernel);

  std::shared_ptr<kit::emulator::Model> model_;
  UhidDevice device_;
  int stop_fd_ = -1;
  int resume_fd_ = -1;
  std::atomic<bool> paused_{false};
  mutable std::mutex mutex_;
  std::vector<kit::emulator::Report> received_;
  std::vector<kit::emulator::Report> kernel_requests_;
  mutable std::mutex answered_mutex_;
  mutable std::condition_variable answered_cv_;
  std::uint64_t answered_ = 0;
  std::thread thread_;
};

}  // namespace quillfen::testkit
