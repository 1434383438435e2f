/*
 * Builds the parts a channel test stands on: a device that sends and receives reports over one
 * socket end, a scripted peer behind the other, and a recorder of traffic events. make_rig joins
 * them and keeps handles to the node, the device switches and the observer, since the device
 * itself moves into the channel. Tests then steer through the atomic switches and wait with
 * bounded polls or a condition variable, because the events may come from another thread.
 */
#include "support.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <stdexcept>
#include <system_error>

namespace quillfen::hidpp::testing {

std::pair<emu::UniqueFd, emu::UniqueFd> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  return {emu::UniqueFd(fds[0]), emu::UniqueFd(fds[1])};
}

SocketDevice::SocketDevice(emu::UniqueFd fd, Options options) : fd_(std::move(fd)), options_(std::move(options)) {}

// The controls are shared, so a test still holding them can see this flag after the device is
// gone.
SocketDevice::~SocketDevice() { controls_->closed = true; }

// Drops the byte count, so a report cut short by raw_accept_limit still counts as a success here;
// callers that care use write_counted.
std::expected<void, channel::RawErrorPtr> SocketDevice::write(std::span<const std::uint8_t> report) {
  auto written = write_counted(report);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<std::size_t, channel::RawErrorPtr> SocketDevice::write_counted(std::span<const std::uint8_t> report) {
  const std::size_t limit = controls_->raw_accept_limit;
  // The cut comes before the send, so the peer sees the short report too: with a limit of 7, a
  // 20-byte report goes out as its first 7 bytes and 7 is returned.
  if (limit != 0 && report.size() > limit) report = report.first(limit);
  // Counted before the forced failure, so writes holds attempts and not successes.
  ++controls_->writes;
  if (controls_->fail_writes) return std::unexpected(channel::make_raw_error("Os { code: 19 }", "No such device"));
  // Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE and end the test process
  // instead of returning an error.
  const ssize_t n = ::send(fd_.get(), report.data(), report.size(), MSG_NOSIGNAL);
  if (n < 0) {
    const int e = errno;
    return std::unexpected(channel::make_raw_error(fmt::format("Os {{ code: {} }}", e), std::strerror(e)));
  }
  return static_cast<std::size_t>(n);
}

std::expected<channel::ReadOutcome, channel::RawErrorPtr> SocketDevice::read(std::span<std::uint8_t> buffer) {
  ++controls_->reads;
  const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) {
    const int e = errno;
    // Nothing queued and an interrupted call both mean try again later, so neither is reported as
    // an error.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return channel::ReadOutcome::not_ready();
    return std::unexpected(channel::make_raw_error(fmt::format("Os {{ code: {} }}", e), std::strerror(e)));
  }
  if (n == 0) {
    // An empty datagram, or the peer is gone.
    pollfd p{fd_.get(), POLLIN, 0};
    // recv gives 0 in both cases, so a poll that does not wait looks for POLLHUP to tell them
    // apart. Without a hangup the result is a report of zero bytes.
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
      connected_ = false;
      return channel::ReadOutcome::disconnected();
    }
  }
  return channel::ReadOutcome::bytes(static_cast<std::size_t>(n));
}

std::expected<std::vector<std::uint8_t>, channel::RawErrorPtr> SocketDevice::read_report_descriptor() {
  if (!options_.descriptor)
    return std::unexpected(channel::make_raw_error("DescriptorUnavailable", "report descriptor unavailable"));
  return *options_.descriptor;
}

void RecordingObserver::on_traffic(const channel::TrafficEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  changed_.notify_all();
  // The event is stored and waiters are woken first, so a throwing observer still has a full
  // record. The lock is already released here.
  if (throw_always) throw std::runtime_error("observer failure");
}

std::vector<channel::TrafficEvent> RecordingObserver::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<channel::TrafficEvent> RecordingObserver::of_kind(std::uint8_t kind) const {
  std::vector<channel::TrafficEvent> out;
  for (auto& e : events())
    if (e.kind == kind) out.push_back(e);
  return out;
}

bool RecordingObserver::wait_for(const std::function<bool(const std::vector<channel::TrafficEvent>&)>& pred,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // pred runs with the mutex held, so it must look just at the vector it is given; calling
  // events() or of_kind() from it would lock the same mutex twice.
  return changed_.wait_for(lock, limit, [&] { return pred(events_); });
}

void ScriptedModel::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

emu::NodeDescription ScriptedModel::describe() const {
  emu::NodeDescription d;
  d.product_id = 0xC52B;
  d.name = "Scripted HID++ peer";
  d.report_descriptor = emu::report_descriptor_for(emu::HidppInterface::ShortAndLong);
  return d;
}

void ScriptedModel::answer(std::span<const std::uint8_t> request, std::vector<emu::Outgoing>& out) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy so that the script runs unlocked and may itself call set_script. An empty
    // script leaves out untouched, which means no answer.
    script = script_;
  }
  if (script) script(request, out);
}

ScriptedModel::Script echo_script() {
  return [](std::span<const std::uint8_t> request, std::vector<emu::Outgoing>& out) {
    out.push_back(emu::Outgoing{emu::Report(request.begin(), request.end()), emu::Millis{0}});
  };
}

Rig make_rig(std::shared_ptr<emu::Model> model, RigOptions options) {
  auto served = emu::serve(std::move(model));
  auto device = std::make_unique<SocketDevice>(std::move(served.fd), options.device);
  Rig rig;
  rig.node = served.node;
  // Has to be read before the device is moved into open_channel below.
  rig.device = device->controls();
  if (options.observe) rig.observer = std::make_shared<RecordingObserver>();
  auto opened = channel::open_channel(std::move(device), rig.observer, options.timings);
  if (!opened) throw std::runtime_error("open_channel failed: " + opened.error().debug());
  rig.channel = std::move(*opened);
  return rig;
}

channel::Timings short_timings() {
  channel::Timings t;
  t.reply_timeout = 700ms;
  t.park_duration = 300ms;
  return t;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The limit is checked after pred, so pred runs at least once even with a limit of zero.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

emu::Report bytes(std::initializer_list<std::uint8_t> b) { return emu::Report(b); }

HidppMessage message_of(std::initializer_list<std::uint8_t> report) {
  std::vector<std::uint8_t> r(report);
  auto m = HidppMessage::from_report(r);
  if (!m) throw std::invalid_argument("not a HID++ report");
  return *m;
}

}  // namespace quillfen::hidpp::testing
