// The emulator's uhid port: serves one device model through /dev/uhid, so the
// same receiver, device or light that a socketpair test uses appears to the
// real kernel as a hidraw node.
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
  // Every output report the host wrote, in order.
  std::vector<kit::emulator::Report> received() const;
  // Until `done` holds, looked at again each time the model has answered a
  // report; true when it held within `limit`. `done` runs on the caller's
  // thread with no lock of the port held.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

 private:
  UhidPort(std::shared_ptr<kit::emulator::Model> model, UhidDevice device);
  void run();
  void send(const kit::emulator::Outgoing& out);

  std::shared_ptr<kit::emulator::Model> model_;
  UhidDevice device_;
  int stop_fd_ = -1;
  int resume_fd_ = -1;
  std::atomic<bool> paused_{false};
  mutable std::mutex mutex_;
  std::vector<kit::emulator::Report> received_;
  mutable std::mutex answered_mutex_;
  mutable std::condition_variable answered_cv_;
  std::uint64_t answered_ = 0;
  std::thread thread_;
};

}  // namespace quillfen::testkit
