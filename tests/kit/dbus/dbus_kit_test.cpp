/*
 * Exercises the scripted D-Bus services with a plain sd-bus client against a bus started for each
 * test. The client finds the bus through the environment, so PrivateBus has to be built before
 * Client. Method calls run to their reply within the call, while signals reach the callbacks when
 * the connection is processed, so tests that expect a signal drive it with pump_until.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "kit/dbus/logind.hpp"
#include "kit/dbus/private_bus.hpp"

namespace {

using namespace quillfen::kit::dbus;

// A plain sd-bus client on the system bus, as the code under test opens it.
struct Client {
  sd_bus* bus = nullptr;
  Client() {
    int r = sd_bus_open_system(&bus);
    if (r < 0) throw std::runtime_error(std::string("sd_bus_open_system: ") + std::strerror(-r));
  }
  ~Client() { sd_bus_flush_close_unref(bus); }
};

TEST(PrivateBus, ServesAsSystemAndSessionBusAndRestartsOnItsSocket) {
  PrivateBus bus;
  EXPECT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address().c_str());
  EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), bus.address().c_str());
  {
    sd_bus* session = nullptr;
    ASSERT_GE(sd_bus_open_user(&session), 0);
    sd_bus_flush_close_unref(session);
  }
  Client client;
  ScriptedService service(bus.address(), "org.quillfen.Test");
  ASSERT_TRUE(service.connected());

  bus.stop();
  // The client sees its connection end; a new one cannot be made.
  ASSERT_GE(sd_bus_process(client.bus, nullptr), 0);
  // Waits up to 10 s, as the argument counts microseconds; 1 means there is something to process,
  // here the closed connection.
  EXPECT_EQ(sd_bus_wait(client.bus, 10'000'000), 1);
  // Work through what is queued until the library has noted the end; a result of 0 or an error
  // stops the loop.
  while (sd_bus_process(client.bus, nullptr) > 0) {
  }
  EXPECT_LE(sd_bus_is_open(client.bus), 0);
  sd_bus* none = nullptr;
  EXPECT_LT(sd_bus_open_system(&none), 0);

  bus.start();
  // The service's old connection ended with the bus, so it needs a new one before its name can be
  // looked up.
  service.reconnect();
  Client again;
  const char* owner = nullptr;
  sd_bus_creds* creds = nullptr;
  ASSERT_GE(sd_bus_get_name_creds(again.bus, "org.quillfen.Test", SD_BUS_CREDS_UNIQUE_NAME, &creds), 0);
  ASSERT_GE(sd_bus_creds_get_unique_name(creds, &owner), 0);
  // owner points into creds, so compare before the unref.
  EXPECT_EQ(owner, service.unique_name());
  sd_bus_creds_unref(creds);
}

TEST(ScriptedService, AnswersRegisteredMethodsAndPropertiesAndLogsCalls) {
  PrivateBus bus;
  ScriptedService service(bus.address(), "org.quillfen.Test");
  // Replies with the string it was given. A negative result passes an sd-bus error on, 1 says the
  // call was handled.
  service.add_method("/t", "org.quillfen.T", "Echo", [](sd_bus_message* call, sd_bus_error*) {
    const char* s = nullptr;
    int r = sd_bus_message_read(call, "s", &s);
    if (r < 0) return r;
    r = sd_bus_reply_method_return(call, "s", s);
    return r < 0 ? r : 1;
  });
  service.set_property("/t", "org.quillfen.T", "Level", std::uint32_t{7});
  Client client;

  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_call_method(client.bus, "org.quillfen.Test", "/t", "org.quillfen.T", "Echo", &error, &reply, "s",
                               "hello"),
            0)
      << error.message;
  const char* echoed = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "s", &echoed), 0);
  EXPECT_STREQ(echoed, "hello");
  // echoed points into the reply and is dead from here on; the unref returns null, which clears
  // the variable.
  reply = sd_bus_message_unref(reply);

  std::uint32_t level = 0;
  ASSERT_GE(sd_bus_get_property_trivial(client.bus, "org.quillfen.Test", "/t", "org.quillfen.T", "Level", &error, 'u',
                                        &level),
            0);
  EXPECT_EQ(level, 7u);

  // An unknown method is an error reply, not a hang.
  EXPECT_LT(sd_bus_call_method(client.bus, "org.quillfen.Test", "/t", "org.quillfen.T", "Nope", &error, nullptr, ""), 0);
  // The exact name depends on what was missing, such as UnknownMethod or UnknownObject, so only
  // the common start is checked.
  EXPECT_TRUE(std::string_view(error.name).starts_with("org.freedesktop.DBus.Error.Unknown")) << error.name;
  sd_bus_error_free(&error);

  auto echoes = service.calls("Echo");
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].path, "/t");
  EXPECT_EQ(echoes[0].signature, "s");
  EXPECT_EQ(echoes[0].args, std::vector<Value>{std::string("hello")});
  const char* me = nullptr;
  sd_bus_get_unique_name(client.bus, &me);
  EXPECT_EQ(echoes[0].sender, me);
}

// Turns one PropertiesChanged signal, an interface name followed by an array of name and variant
// pairs, into lines such as "org.quillfen.P Status=Playing". It reads each variant as a string, so
// use it for string properties. The list of invalidated names at the end of the message is left
// unread.
int on_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* got = static_cast<std::vector<std::string>*>(userdata);
  const char* iface = nullptr;
  if (sd_bus_message_read(m, "s", &iface) < 0) return 0;
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    const char* value = nullptr;
    sd_bus_message_read(m, "s", &name);
    sd_bus_message_read(m, "v", "s", &value);
    got->push_back(std::string(iface) + " " + name + "=" + value);
    sd_bus_message_exit_container(m);
  }
  return 0;
}

void pump_until(sd_bus* bus, const std::function<bool()>& done);

TEST(ScriptedService, ChangedPropertiesAreServedAndAnnounced) {
  PrivateBus bus;
  ScriptedService service(bus.address(), "org.quillfen.Player");
  service.set_property("/p", "org.quillfen.P", "Status", std::string("Paused"));
  Client client;
  std::vector<std::string> got;
  // This call waits for the bus to accept the match, so the change made below cannot be announced
  // before the client listens.
  ASSERT_GE(sd_bus_match_signal(client.bus, nullptr, "org.quillfen.Player", "/p", "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", on_changed, &got),
            0);
  service.change_properties("/p", "org.quillfen.P", {{"Status", std::string("Playing")}});
  pump_until(client.bus, [&] { return !got.empty(); });
  EXPECT_EQ(got, std::vector<std::string>{"org.quillfen.P Status=Playing"});
  char* status = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_get_property_string(client.bus, "org.quillfen.Player", "/p", "org.quillfen.P", "Status", &error,
                                       &status),
            0);
  EXPECT_STREQ(status, "Playing");
  std::free(status);
}

// Signals in order of arrival: values[i] came from senders[i].
struct Received {
  std::vector<int> values;
  std::vector<std::string> senders;
};

int on_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* got = static_cast<Received*>(userdata);
  // sd-bus reads a boolean into an int, not a bool; -1 stays if the read fails.
  int v = -1;
  sd_bus_message_read(m, "b", &v);
  got->values.push_back(v);
  got->senders.emplace_back(sd_bus_message_get_sender(m));
  return 0;
}

// Handles incoming messages until the condition holds or 1000 rounds have passed, about 50 s at 50
// ms a wait when the bus is silent. It returns nothing either way, so the caller has to check the
// condition itself.
void pump_until(sd_bus* bus, const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    // Several messages may be queued; handle them before spending time in a wait.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    if (done()) break;
    sd_bus_wait(bus, 50'000);
  }
}

TEST(ScriptedLogind, EmitsPrepareForSleepAndKeepsItsPropertyInStep) {
  PrivateBus bus;
  ScriptedLogind logind(bus.address());
  Client client;
  Received got;
  ASSERT_GE(sd_bus_match_signal(client.bus, nullptr, kLogindName, kLogindPath, kLogindManager, "PrepareForSleep",
                                on_sleep, &got),
            0);
  logind.prepare_for_sleep(true);
  pump_until(client.bus, [&] { return !got.values.empty(); });
  ASSERT_EQ(got.values, std::vector<int>{1});
  EXPECT_EQ(got.senders[0], logind.unique_name());

  int preparing = 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_get_property_trivial(client.bus, kLogindName, kLogindPath, kLogindManager, "PreparingForSleep",
                                        &error, 'b', &preparing),
            0);
  EXPECT_EQ(preparing, 1);

  // A directed copy from a rogue peer reaches the client too, from its own
  // unique name.
  ScriptedService rogue(bus.address(), std::nullopt);
  EXPECT_GE(rogue.emit_signal_to_all_peers(kLogindPath, kLogindManager, "PrepareForSleep",
                                           [](sd_bus_message* m) { return append_value(m, false); }),
            1);
  pump_until(client.bus, [&] { return got.values.size() == 2; });
  ASSERT_EQ(got.values.size(), 2u);
  // Path, interface and member are the same as in the first signal; the sender is what tells the
  // two sources apart.
  EXPECT_EQ(got.senders[1], rogue.unique_name());
}

TEST(ScriptedLogind, InhibitHandsOutARealPipeAndLogsTheCalls) {
  PrivateBus bus;
  ScriptedLogind logind(bus.address());
  Client client;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_call_method(client.bus, kLogindName, kLogindPath, kLogindManager, "Inhibit", &error, &reply,
                               "ssss", "sleep", "quillfen", "test", "delay"),
            0)
      << error.message;
  int fd = -1;
  ASSERT_GE(sd_bus_message_read(reply, "h", &fd), 0);
  // The descriptor belongs to the reply and is closed with it, so keep a duplicate, numbered 3 or
  // above to stay clear of the standard ones.
  int mine = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  ASSERT_GE(mine, 0);

  auto writers = logind.inhibitor_write_ends();
  ASSERT_EQ(writers.size(), 1u);
  ASSERT_EQ(::write(writers[0], "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(mine, &c, 1), 1);
  ::close(mine);
  // The caller let go: the write end sees the pipe closed.
  pollfd p{writers[0], 0, 0};  // POLLERR comes unasked
  // No event is requested, so poll reports only an error or hangup, and gives up after 10 s.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_TRUE(p.revents & POLLERR);

  ASSERT_GE(sd_bus_call_method(client.bus, kLogindName, kLogindPath, kLogindManager, "LockSession", &error, nullptr,
                               "s", "c1"),
            0);
  // From here Suspend answers with this error; the call is still logged, as the checks below show.
  logind.fail_method("Suspend", "org.freedesktop.login1.NotAllowed");
  EXPECT_LT(sd_bus_call_method(client.bus, kLogindName, kLogindPath, kLogindManager, "Suspend", &error, nullptr, "b",
                               1),
            0);
  EXPECT_STREQ(error.name, "org.freedesktop.login1.NotAllowed");
  sd_bus_error_free(&error);

  auto calls = logind.calls();
  std::vector<std::string> members;
  for (const auto& call : calls) {
    // Calls on other interfaces are left out, so the comparison covers the manager's methods
    // alone, in the order they were made.
    if (call.interface == kLogindManager) members.push_back(call.member);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"Inhibit", "LockSession", "Suspend"}));
  EXPECT_EQ(logind.calls("Inhibit")[0].args,
            (std::vector<Value>{std::string("sleep"), std::string("quillfen"), std::string("test"),
                                std::string("delay")}));
  EXPECT_EQ(logind.calls("Suspend")[0].args, std::vector<Value>{true});
}

}  // namespace
