// A reload over the socket reaches scrolling: the scroll worker and the
// input-hook handler read the preferences the reload stores, as a user sees
// it in the wheel output, without a restart.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "agent/server/server.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/hook.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "hid/bench.hpp"
#include "ipc/client.hpp"
#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fs.hpp"
#include "kit/waits.hpp"
#include "log/capture.hpp"
#include "rt/runtime.hpp"

namespace quillfen::agent::server {
namespace {

namespace fs = std::filesystem;
namespace input = agent_core::runtime;
using namespace std::chrono_literals;
using agent_core::orchestrator::Orchestrator;
using agent_core::orchestrator::SharedOrchestrator;
using ipc::AgentRequest;
using ipc::AgentResponse;

// The wheel output as the action device would get it.
class Wheel {
 public:
  input::scroll::ScrollEmitter emitter() {
    return [this](core::ScrollDelta d) {
      {
        std::lock_guard lock(m_);
        out_.push_back(d);
      }
      emitted_.notify_all();
    };
  }
  // Waits (bounded) until the output so far adds up to at most `y`.
  bool wait_sum_at_most(double y, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return emitted_.wait_for(lock, limit, [&] {
      double s = 0;
      for (const auto& d : out_) s += d.y;
      return s <= y;
    });
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return out_.size();
  }
  double sum_y() const {
    std::lock_guard lock(m_);
    double s = 0;
    for (const auto& d : out_) s += d.y;
    return s;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable emitted_;
  std::vector<core::ScrollDelta> out_;
};

struct NoEffects final : input::button::LifecycleEffects {
  void execute(const core::binding::Action&, std::optional<std::string_view>, const input::CapturedTarget&) override {}
  input::TargetVerdict recheck(const input::CapturedTarget&, const core::binding::Action&) override { return {}; }
  void update_held(std::optional<core::binding::KeyChord>, std::optional<core::binding::KeyChord>) override {}
};

struct ReloadScroll {
  ReloadScroll() {
    bin.add_recorder("systemctl");
    bin.add_recorder("systemd-analyze", 1);
    kit::make_dirs(home.config_home() + "/quillfen");
    runtime->spawn(listen_at(AgentServer{orchestrator, snapshot}, path));
  }
  ~ReloadScroll() { runtime->shutdown(); }

  void write_config(std::string_view text) { kit::write_file(home.config_home() + "/quillfen/config.toml", text); }
  std::expected<void, std::string> reload() {
    auto r = runtime->block_on([](fs::path p) -> asio::awaitable<std::expected<AgentResponse, ipc::client::ClientError>> {
      auto client = co_await ipc::client::Client::connect(p);
      if (!client) co_return std::unexpected(client.error());
      co_return co_await client->call(AgentRequest{AgentRequest::ReloadConfig{}}, kit::kProcessWait);
    }(path));
    if (!r) return std::unexpected(r.error().message);
    return std::get<AgentResponse::ReloadConfig>(r->value).result;
  }
  // One notch down as a grabbed mouse reports it: true when the agent took
  // it over, false when the mouse's own event goes through unchanged.
  bool notch() { return handler.on_input_event(quillfen::hook::linux::ScrollEvent{core::ScrollDelta::lines(0, -1)}); }

  kit::HomeEnv home;
  kit::FakeBin bin;
  log::ScopedCapture capture;
  hid::testing::Bench bench;
  agent_core::observable::Observable snapshot = agent_core::observable::Observable::create();
  Orchestrator built = Orchestrator::create(
      Orchestrator::Inputs{core::config::Config{}, bench.transport(), bench.gate(), nullptr, snapshot});
  agent_core::orchestrator::SharedHandles shared = built.shared();
  SharedOrchestrator orchestrator{std::move(built)};
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::start(2).value();
  fs::path path = fs::path(home.runtime_dir()) / "quillfen" / "agent.sock";
  Wheel wheel;
  input::button::ButtonLifecycleWorker buttons =
      input::button::ButtonLifecycleWorker::start(std::make_shared<NoEffects>()).value();
  // As start-up starts it: over the orchestrator's own cell. A segment long
  // against its frames, so a loaded machine still shows several of them.
  input::scroll::ScrollWorker scrolling = input::scroll::ScrollWorker::start(
      shared.scroll_preferences, wheel.emitter(), input::scroll::ScrollTimings{400ms, 4ms, 20s}).value();
  input::hook::InputHookHandler handler{{buttons.producer(), scrolling.producer(), nullptr, shared.hook_maps},
                                          rt::mpsc<input::ActionRequest>(input::kActionQueueCapacity).first};
};

TEST(ReloadScroll, SwitchingSmoothScrollingChangesTheWheelOutputAtOnce) {
  ReloadScroll f;
  ASSERT_TRUE(f.capture.wait_for("IPC server listening", kTarget, 1, 20s));

  f.write_config("schema_version = 7\n[app_settings]\nsmooth_scroll = false\n");
  ASSERT_TRUE(f.reload().has_value());
  // At unchanged speed the mouse's own notch passes.
  EXPECT_FALSE(f.notch());
  EXPECT_EQ(f.wheel.size(), 0u);

  f.write_config("schema_version = 7\n[app_settings]\nsmooth_scroll = true\nvertical_scroll_sensitivity = 28\n");
  ASSERT_TRUE(f.reload().has_value());
  // Now the agent animates it, at twice the speed, over several frames.
  EXPECT_TRUE(f.notch());
  EXPECT_TRUE(f.wheel.wait_sum_at_most(-1.999, 20s)) << f.wheel.sum_y();
  EXPECT_GT(f.wheel.size(), 1u);

  f.write_config("schema_version = 7\n[app_settings]\nsmooth_scroll = false\n");
  ASSERT_TRUE(f.reload().has_value());
  EXPECT_FALSE(f.notch());
}

}  // namespace
}  // namespace quillfen::agent::server
