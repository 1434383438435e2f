/*
 * Puts an emulated model behind a kernel uhid device. A thread polls the device, hands the host's
 * reports to the model and sends its replies back as input reports; the model can also send by
 * itself through the attached callback. mutex_ guards the device and the recorded reports,
 * answered_mutex_ the count that wait_until watches. Two eventfds wake the thread, one to stop it
 * and one when pausing changes.
 */
#include "vm/uhid_port.hpp"

#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillfen::testkit {

namespace em = kit::emulator;

std::unique_ptr<UhidPort> UhidPort::serve(std::shared_ptr<em::Model> model, std::string* error) {
  auto d = model->describe();
  // Filled by position, so the order must match the fields of UhidSpec.
  UhidSpec spec{d.name, d.phys, d.unique_id, d.bus_type, d.vendor_id, d.product_id, d.report_descriptor};
  auto device = UhidDevice::create(spec, error);
  if (!device) return nullptr;
  return std::unique_ptr<UhidPort>(new UhidPort(std::move(model), std::move(*device)));
}

UhidPort::UhidPort(std::shared_ptr<em::Model> model, UhidDevice device)
    : model_(std::move(model)), device_(std::move(device)), stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      resume_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  model_->attach([this](em::Outgoing out) { send(out); });
  thread_ = std::thread([this] { run(); });
}

UhidPort::~UhidPort() {
  // The callback holds this, so it is detached first. The thread is joined before the eventfds it
  // polls are closed.
  model_->attach(nullptr);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  ::close(resume_fd_);
}

void UhidPort::pause_reading(bool paused) {
  // Set before the wake-up, so the woken thread reads the new value.
  paused_ = paused;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(resume_fd_, &one, sizeof one);
}

void UhidPort::unplug() {
  std::lock_guard lock(mutex_);
  device_.destroy();
}

std::vector<em::Report> UhidPort::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<em::Report> UhidPort::kernel_requests() const {
  std::lock_guard lock(mutex_);
  return kernel_requests_;
}

bool UhidPort::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(answered_mutex_);
      // Read before done() runs: an answer that arrives meanwhile, say 3 becoming 4, ends the wait
      // below at once instead of being missed.
      seen = answered_;
    }
    if (done()) return true;
    std::unique_lock lock(answered_mutex_);
    if (!answered_cv_.wait_until(lock, deadline, [&] { return answered_ != seen; })) return done();
  }
}

void UhidPort::send(const em::Outgoing& out) {
  // Delays matter little against the real kernel; honour them crudely.
  if (out.delay.count() > 0) std::this_thread::sleep_for(out.delay);
  std::lock_guard lock(mutex_);
  // The device may have been unplugged during the delay.
  if (device_.fd() >= 0) device_.send_input(out.bytes);
}

void UhidPort::serve_request(em::Report report, bool from_kernel) {
  {
    std::lock_guard lock(mutex_);
    (from_kernel ? kernel_requests_ : received_).push_back(report);
  }
  // mutex_ is released by now, because send takes it. The count goes up only after the replies are
  // sent.
  for (const auto& out : model_->handle(report)) send(out);
  {
    std::lock_guard lock(answered_mutex_);
    ++answered_;
  }
  answered_cv_.notify_all();
}

void UhidPort::run() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = device_.fd();
    }
    // Read once per round, so the poll and the check after it agree.
    const bool paused = paused_;
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {resume_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    // While paused the device is left out, and its reports stay in the kernel's queue.
    int r = ::poll(fds, fd >= 0 && !paused ? 3 : 2, 1000);
    if (r < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      std::uint64_t v;
      // Resets the eventfd's counter; otherwise every later poll would return at once.
      [[maybe_unused]] auto n = ::read(resume_fd_, &v, sizeof v);
      continue;
    }
    if (paused) continue;
    if (fd < 0 || (fds[2].revents & POLLIN) == 0) continue;
    uhid_event ev{};
    if (::read(fd, &ev, sizeof ev) <= 0) continue;
    switch (ev.type) {
      case UHID_OUTPUT:
        serve_request(em::Report(ev.u.output.data, ev.u.output.data + ev.u.output.size), false);
        break;
      case UHID_SET_REPORT: {
        // Answered before the model's reply goes in, as a USB control
        // transfer completes before the device's interrupt report arrives.
        const auto& set = ev.u.set_report;
        const bool output = set.rtype == UHID_OUTPUT_REPORT;
        {
          std::lock_guard lock(mutex_);
          device_.reply_set_report(set.id, output ? 0 : EIO);
        }
        if (output) serve_request(em::Report(set.data, set.data + std::min<std::size_t>(set.size, sizeof set.data)), true);
        break;
      }
      case UHID_GET_REPORT: {
        // No model keeps input or feature reports to read back.
        std::lock_guard lock(mutex_);
        device_.reply_get_report(ev.u.get_report.id, EIO);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace quillfen::testkit
