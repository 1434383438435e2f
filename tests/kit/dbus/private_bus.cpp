/*
 * Runs a dbus-daemon child on a socket in a temporary directory and points the bus address
 * variables at it. The constructor writes the configuration and sets the environment before
 * start(), and daemon_ is set only once a daemon has printed its address. stop() and start() reuse
 * one path, so the published address stays valid across a restart.
 */
#include "kit/dbus/private_bus.hpp"

#include <csignal>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

namespace quillfen::kit::dbus {

namespace {

// Everything allowed for everyone: the tests' own services own the names
// they need, and clients of any uid may connect.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

}  // namespace

// The later initializers build on dir_ and socket_, so those must stay declared first.
PrivateBus::PrivateBus(Options options)
    : dir_("quillfen-dbus"), socket_(dir_ / "bus.sock"), config_(dir_ / "bus.conf"), address_("unix:path=" + socket_) {
  write_file(config_, fmt::format(kConfig, socket_), 0644);
  if (options.as_session) env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
  if (options.as_system) env_.set("DBUS_SYSTEM_BUS_ADDRESS", address_);
  if (options.start) start();
}

PrivateBus::~PrivateBus() { stop(); }

// -1 means no daemon; kill() takes that as every process it may signal, so check running() first.
pid_t PrivateBus::daemon_pid() const noexcept { return daemon_ ? daemon_->pid() : -1; }

void PrivateBus::start() {
  if (daemon_) return;
  ::unlink(socket_.c_str());
  auto daemon = std::make_unique<Process>(
      Process::spawn({"dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", "--config-file=" + config_,
                      "--print-address=1"}));
  // The address is printed once the socket listens.
  if (!daemon->wait_for_stdout("unix:", 30s)) {
    auto r = daemon->wait(5s);
    throw std::runtime_error("dbus-daemon did not start: " + r.describe());
  }
  // Kept only now, so a failed start leaves running() false and start() can be tried again.
  daemon_ = std::move(daemon);
}

void PrivateBus::stop() {
  if (!daemon_) return;
  daemon_->kill(SIGTERM);
  // Waiting here keeps the old daemon from overlapping the next one on the same path.
  daemon_->wait(30s);
  daemon_.reset();
  ::unlink(socket_.c_str());
}

}  // namespace quillfen::kit::dbus
