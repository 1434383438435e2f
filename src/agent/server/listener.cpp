/*
 * Serves IPC over a Unix domain socket: it binds the socket file, accepts peers of the same user
 * and runs a read loop and a write loop for each connection. The read loop decodes envelopes and
 * either answers from the snapshot or starts a task on a strand of its own; tasks hand their
 * answers back through a bounded queue, which the connection turns into frames. Connection state
 * needs no lock because it is used on the connection's strand only. A request's in-flight entry is
 * removed by whichever comes first: its answer, a cancel, its deadline or the closing of the
 * connection.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "agent/server/server.hpp"
#include "core/io_error.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "ipc/transport.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::agent::server {

namespace {

namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;
using asio::experimental::as_tuple;

// Bounds the finished answers waiting for the connection. A task that finds the queue full waits
// in send until there is room.
constexpr std::size_t kResponseQueue = 100;
// Deadlines beyond this are treated as this; the timer cannot hold more.
constexpr auto kLongestDeadline = std::chrono::hours(24 * 365);

std::string os_error(int err) { return core::IoError::from_errno(err).to_string(); }

// Built on the io_context behind the executor, not on the executor itself: if that is already a
// strand, the new one does not share its ordering. The cast requires an executor that belongs to
// an io_context.
asio::any_io_executor new_strand(const asio::any_io_executor& exec) {
  auto& ctx = static_cast<asio::io_context&>(asio::query(exec, asio::execution::context));
  return asio::make_strand(ctx);
}

// Missing directories are created private; an existing one must be ours and
// closed to others, so nobody else can swap the socket under us.
std::expected<void, std::string> prepare_directory(const fs::path& dir) {
  // Walks up to the nearest existing ancestor and collects what is missing. For /a/b/c with only
  // /a present it gathers c, then b; the reverse loop below makes b before c.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    missing.push_back(p);
    // The root is its own parent, so the walk has to be ended by hand there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST means someone else made the directory after the walk; the checks below judge the
    // final directory whoever created it.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.native()));
  // Only ownership and the write bits count, because write access is what lets others replace
  // entries. Mode 0755 passes and 0775 fails.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(
        fmt::format("the socket directory {} is not owned by the current user or is writable by others", dir.native()));
  }
  return {};
}

// What may stand at the path and be cleared: a socket of ours (a stale
// listener's leftover), or a regular file or FIFO of ours inside our own
// private directory. A link, a directory or another user's file stays, and
// nothing here follows a link.
std::expected<void, std::string> remove_occupant(const fs::path& path) {
  // The checks and the removal go through this one descriptor, so they concern the same directory
  // even if its path comes to name another one meanwhile.
  const core::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error(errno));
  const std::string name = path.filename().native();
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing is in the way any more, so the caller can go on and bind again.
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  struct stat d {};
  if (::fstat(dir.get(), &d) != 0) return std::unexpected(os_error(errno));
  const uid_t me = ::geteuid();
  // Stricter than prepare_directory: no group or other bit may be set, so 0700 counts as private
  // and 0755 does not. A regular file or FIFO is cleared only in the first case, a socket of ours
  // in both.
  const bool private_dir = d.st_uid == me && (d.st_mode & 077) == 0;
  const bool stray = S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
  if (st.st_uid != me || !(S_ISSOCK(st.st_mode) || (stray && private_dir))) {
    return std::unexpected(fmt::format("{} is occupied by something other than our own socket", path.native()));
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

// Returns the raw errno because bind_listener decides by its value whether to clear the path and
// try again.
std::expected<core::UniqueFd, int> bind_once(const sockaddr_un& addr, socklen_t len) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  // The mode set here is the one bind gives the file: it is never open to
  // others, not even for a moment.
  if (::fchmod(fd.get(), 0600) != 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

// Binds at the path, and if something occupies it, clears that and tries exactly once more. The
// descriptor returned is already listening.
std::expected<core::UniqueFd, std::string> bind_listener(const std::optional<fs::path>& resolved) {
  if (!resolved) return std::unexpected(std::string("could not resolve a home directory for the current user"));
  if (auto dir = prepare_directory(resolved->parent_path()); !dir) return std::unexpected(dir.error());
  const std::string& name = resolved->native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(std::string("interior nul bytes are not allowed inside Unix domain socket names"));
  }
  sockaddr_un addr{};
  // A name that fills sun_path exactly is accepted, since the address length and not a terminating
  // nul marks its end.
  if (name.size() > sizeof addr.sun_path) {
    return std::unexpected(std::string("local socket name length exceeds capacity of sun_path of sockaddr_un"));
  }
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path, name.size());
  // Counts the name without a nul: on Linux, where sun_path starts at offset 2, a name of 20 bytes
  // gives 22.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  auto fd = bind_once(addr, len);
  if (!fd && (fd.error() == EADDRINUSE || fd.error() == EEXIST)) {
    if (auto removed = remove_occupant(*resolved); !removed) return std::unexpected(removed.error());
    fd = bind_once(addr, len);
  }
  if (!fd) return std::unexpected(os_error(fd.error()));
  if (::listen(fd->get(), -1) != 0) {
    // Saved first, because the clean-up calls may overwrite errno. The file is unlinked by hand,
    // as no SocketFile guards it yet.
    const int err = errno;
    fd->reset();
    ::unlink(name.c_str());
    return std::unexpected(os_error(err));
  }
  return std::move(*fd);
}

// Removes the socket file when the listener's frame ends, whichever way it ends. Copying is ruled
// out because the end of a copy would unlink a path still in use.
struct SocketFile {
  explicit SocketFile(fs::path p) : path(std::move(p)) {}
  fs::path path;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() { ::unlink(path.c_str()); }
};

// A request's stop handle. The signal belongs to the request's strand, so
// stopping posts there; the flag covers a task that has not begun.
struct Stop {
  explicit Stop(asio::any_io_executor e) : exec(std::move(e)) {}
  asio::any_io_executor exec;
  asio::cancellation_signal signal;
  std::atomic<bool> stopped{false};
};

void stop_request(const std::shared_ptr<Stop>& stop) {
  // Set before the post, so a task that has not begun sees it at its first step and a running one
  // can poll it. The posted lambda shares ownership of the handle, since callers drop their
  // in-flight entry right afterwards.
  stop->stopped = true;
  asio::post(stop->exec, [stop] { stop->signal.emit(asio::cancellation_type::all); });
}

// Saturated before any conversion: the wire allows about 2^64 seconds, far
// beyond what a signed count of nanoseconds holds.
std::chrono::nanoseconds time_left(const ipc::WireDuration& d) {
  constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(kLongestDeadline).count();
  // From 31,536,000 seconds (365 days) on, the count is replaced without being converted; anything
  // smaller fits the signed types. The min below is for cases such as 31,535,999 seconds with more
  // than a full second in nanos.
  if (d.seconds >= static_cast<std::uint64_t>(longest)) return kLongestDeadline;
  return std::min<std::chrono::nanoseconds>(
      std::chrono::seconds(static_cast<std::int64_t>(d.seconds)) + std::chrono::nanoseconds(d.nanos),
      kLongestDeadline);
}

// What a request's log span would carry; its events repeat it as fields.
struct Span {
  std::uint64_t id = 0;
  std::size_t method = 0;
  std::array<std::uint8_t, 16> trace_id{};
  std::chrono::steady_clock::time_point due;
};

// Most significant byte first, the usual way of writing a trace id.
std::string trace_text(const std::array<std::uint8_t, 16>& id) {
  std::string out;
  out.reserve(2 * id.size());
  // Goes backwards because the array holds the least significant byte first: an id with 0x1f in
  // its first byte and zeros elsewhere prints as 30 zeros and then 1f.
  for (auto it = id.rbegin(); it != id.rend(); ++it) fmt::format_to(std::back_inserter(out), "{:02x}", *it);
  return out;
}

// The due time is on the steady clock, which has no calendar date, so the time left is added to
// the present wall time: at 12:00:00 with 5 s left, the field reads 12:00:05. The level is checked
// first to spare that work when nothing would be logged.
void span_event(log::Level level, std::string_view message, const Span& span) {
  if (!log::enabled(level, kRpcTarget)) return;
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        span.due - std::chrono::steady_clock::now());
  log::emit(level, kRpcTarget, std::string(message),
            {{"otel.name", ipc::full_method_name(span.method)},
             {"otel.kind", "server"},
             {"rpc.trace_id", trace_text(span.trace_id)},
             {"rpc.deadline", log::rfc3339_utc(wall)},
             {"request_id", span.id}});
}

struct Finished {
  std::uint64_t id = 0;
  // None: the handler ended without an answer.
  std::optional<ipc::AgentResponse> response;
};
// None only wakes the writer to look at the connection's state again.
using QueueItem = std::optional<Finished>;

// Stands for a request that is still owed an outcome. Erasing the entry settles it: an answer that
// comes later finds no entry in finish and is dropped.
struct InFlight {
  std::shared_ptr<Stop> stop;
  std::shared_ptr<asio::steady_timer> deadline;
  Span span;
};

// Runs on the request's own strand and reaches the connection only through the queue. When the
// stop flag is set it leaves without sending, because whoever set the flag removes the in-flight
// entry as well.
asio::awaitable<void> run_request(std::shared_ptr<Stop> stop, std::uint64_t id, AgentServer server,
                                  RequestContext context, ipc::AgentRequest request,
                                  rt::MpscSender<QueueItem> responses) {
  if (stop->stopped) co_return;
  std::optional<ipc::AgentResponse> response;
  try {
    response = co_await dispatch(std::move(server), std::move(context), std::move(request));
  } catch (const std::exception& e) {
    // Stopped at a suspension point: the state is dropped, nothing answers.
    if (stop->stopped) co_return;
    // Goes on to the send with an empty response. Without that, the entry would stay in flight
    // until its deadline and hold up the end of a connection whose input has finished.
    log::report_panic(e.what());
  } catch (...) {
    if (stop->stopped) co_return;
    log::report_panic("unknown exception");
  }
  if (stop->stopped) co_return;
  try {
    // A connection that is gone drops it.
    Finished finished{id, std::move(response)};
    const bool queued = co_await responses.send(std::move(finished));
    (void)queued;
  } catch (const std::system_error&) {
    // Stopped while waiting for room in the queue.
  }
}

// Has to be owned by a shared_ptr: both loops hold a reference, so the object outlives whichever
// ends first. Deadline callbacks hold a weak one, so a pending timer does not keep a finished
// connection alive. The socket's executor must run handlers one at a time, as nothing here locks.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(stream::socket s, AgentServer server, pid_t pid, uid_t uid)
      : socket_(std::move(s)), server_(std::move(server)), pid_(pid), uid_(uid) {
    // The connection keeps a sender of its own, to copy into request tasks and to wake its write
    // loop.
    auto [tx, rx] = rt::mpsc<QueueItem>(kResponseQueue);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // Handles the complete frames already buffered before it reads again. Handling, flushing and
  // waiting can all end with the connection closed, so closed_ is checked after each of them.
  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(ipc::transport::BUFFER_SIZE);
    for (;;) {
      for (;;) {
        auto frame = decoder_.next();
        if (!frame) co_return fail("could not read from the transport");
        // No complete frame is left in the buffer; more bytes are needed.
        if (!*frame) break;
        auto envelope = ipc::decode_envelope(**frame);
        if (!envelope) co_return fail("could not read from the transport");
        handle(std::move(*envelope));
        if (closed_) co_return;
      }
      // Everything this read answered leaves before the next read.
      flush_now();
      if (closed_) co_return;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
      if (closed_) co_return;
      if (ec == asio::error::eof) {
        // Leftover bytes mean the peer stopped in the middle of a frame, which is an error. A
        // clean end only marks the input as finished: answers still in flight are delivered, and
        // the wake lets the write loop end if there are none.
        if (decoder_.buffered() != 0) co_return fail("could not read from the transport");
        input_ended_ = true;
        wake();
        co_return;
      }
      if (ec) co_return fail("could not read from the transport");
      decoder_.feed(std::span(buffer.data(), n));
    }
  }

  // Writes what the socket does not take at once, and every frame queued
  // meanwhile; turns the request tasks' answers into frames.
  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!closed_) {
      if (!out_.empty()) {
        // The flag keeps flush_now from sending in the middle of this write, which would mix bytes
        // of different frames. The swap gives the write a buffer of its own, since respond may
        // append to out_ meanwhile and move its storage.
        writing_ = true;
        std::swap(writing_buf_, out_);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(writing_buf_), as_tuple(asio::use_awaitable));
        writing_ = false;
        writing_buf_.clear();
        if (ec) {
          fail("could not flush the transport");
          break;
        }
        // Back to the top before waiting, so frames queued during the write go out next.
        continue;
      }
      // Reached only with out_ empty, so at this point nothing is left to send and no further
      // answer can come.
      if (input_ended_ && in_flight_.empty()) break;
      std::optional<QueueItem> item = co_await rx_->recv();
      if (!item || closed_) break;
      if (*item) finish(std::move(**item));
      // Whatever else is ready goes out in the same write.
      take_finished();
    }
    // Has no effect after a failure, which has closed the connection already; it is needed for the
    // normal end.
    close();
  }

 private:
  // Handles one envelope without suspending. A cancel stops its request; a request is checked for
  // a duplicate id, then for an expired deadline, then answered from the snapshot if possible, and
  // only what is left gets a timer, an entry and a task.
  void handle(ipc::IpcEnvelope envelope) {
    if (auto* cancel = std::get_if<ipc::IpcEnvelope::Cancel>(&envelope.value)) {
      auto it = in_flight_.find(cancel->request_id);
      if (it == in_flight_.end()) {
        QF_TRACE(kRpcTarget, "Received cancellation, but response handler is already complete.",
                 {{"rpc.trace_id", trace_text(cancel->trace.trace_id)}});
        return;
      }
      span_event(log::Level::Debug, "ReceiveCancel", it->second.span);
      stop(it);
      return;
    }
    auto& req = std::get<ipc::IpcEnvelope::Request>(envelope.value);
    const auto id = req.request_id;
    const auto left = time_left(req.context.deadline);
    // The peer sends a duration, which is fixed to a point in time here, so time spent running or
    // queued later counts against it.
    const Span span{id, req.request.method(), req.context.trace.trace_id, std::chrono::steady_clock::now() + left};
    span_event(log::Level::Debug, "ReceiveRequest", span);
    QF_TRACE(kRpcTarget, "OpenTelemetry subscriber not installed; making unsampled child context.");
    // The repeated request is dropped without an answer and the first one keeps running. Once that
    // entry is gone, the id can be used again.
    if (in_flight_.contains(id)) {
      span_event(log::Level::Trace, "DuplicateRequest", span);
      return;
    }
    // Expired on arrival: it would be stopped before its first step.
    if (left <= std::chrono::nanoseconds::zero()) {
      span_event(log::Level::Error, "DeadlineExceeded", span);
      return;
    }
    if (std::optional<ipc::AgentResponse> answer = answer_from_snapshot(server_, req.request)) {
      // Answers finished before this one go first: completion order.
      take_finished();
      respond(span, std::move(*answer));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor());
    timer->expires_at(span.due);
    // The timer's address serves only for comparison in expire and is never dereferenced there.
    timer->async_wait([weak = weak_from_this(), id, t = timer.get()](const std::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->expire(id, t);
    });
    // With a strand for each request, its handler and a stop posted to it never run at the same
    // moment, and separate requests do not queue behind one another's strand.
    auto exec = new_strand(server_.request_executor.value_or(socket_.get_executor()));
    auto stop_handle = std::make_shared<Stop>(exec);
    in_flight_.emplace(id, InFlight{stop_handle, timer, span});
    // The pointer aims at the flag but shares ownership of the whole Stop, so the flag stays valid
    // for as long as the context is held.
    RequestContext context{req.context, pid_, uid_, std::shared_ptr<const std::atomic<bool>>(stop_handle, &stop_handle->stopped)};
    // The task also gets the handle itself, which keeps the signal behind the slot alive while the
    // task runs.
    asio::co_spawn(exec,
                   run_request(stop_handle, id, server_.clone(), std::move(context), std::move(req.request), *tx_),
                   asio::bind_cancellation_slot(stop_handle->signal.slot(), asio::detached));
  }

  // A request task's end: its answer, or none when it gave up.
  void finish(Finished finished) {
    auto it = in_flight_.find(finished.id);
    if (it == in_flight_.end()) return;  // cancelled or expired meanwhile
    it->second.deadline->cancel();
    // Copied because the erase destroys the entry it sits in. The entry goes before respond is
    // called, since a failure there closes the connection and clears the whole map.
    const Span span = it->second.span;
    in_flight_.erase(it);
    if (!finished.response) {
      span_event(log::Level::Debug, "ResponseCancelled", span);
      return;
    }
    respond(span, std::move(*finished.response));
  }

  // Drains the queue without waiting. The outer optional tells whether there was an item, the
  // inner one whether it is an answer or just a wake-up.
  void take_finished() {
    while (auto item = rx_->try_recv()) {
      if (*item) finish(std::move(**item));
    }
  }

  // Queues the answer's frame; a deadline passed meanwhile still wins, even
  // when its timer has not run yet.
  void respond(const Span& span, ipc::AgentResponse answer) {
    if (std::chrono::steady_clock::now() >= span.due) {
      span_event(log::Level::Error, "DeadlineExceeded", span);
      return;
    }
    span_event(log::Level::Debug, "SendResponse", span);
    const ipc::IpcResponse response{span.id, std::move(answer)};
    // An answer that cannot be framed ends the whole connection, not just its own request.
    if (!ipc::append_frame(response, out_)) fail("could not ready the transport for writes");
  }

  // Hands the queued frames to the socket without waiting; what it does not
  // take is left to the write loop.
  void flush_now() {
    // While a write is under way the loop owns the socket's output; it comes back to out_ when
    // that write is done.
    if (writing_ || out_.empty() || closed_) return;
    const auto sent = ::send(socket_.native_handle(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket buffer or an interrupted call is no failure: nothing is erased, and the wake
    // below leaves the bytes to the write loop.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail("could not flush the transport");
      return;
    }
    // A send may stop in the middle of a frame, so exactly the bytes taken are removed: if 180 of
    // 300 go out, the other 120 stay first in line.
    if (sent > 0) out_.erase(out_.begin(), out_.begin() + sent);
    if (!out_.empty()) wake();
  }

  // The iterator is invalid afterwards, so callers log from the entry's span before they call
  // this.
  void stop(std::unordered_map<std::uint64_t, InFlight>::iterator it) {
    it->second.deadline->cancel();
    stop_request(it->second.stop);
    in_flight_.erase(it);
    // A stopped task sends nothing, so without this wake the write loop could wait for ever on the
    // last request of a finished input.
    if (input_ended_ && in_flight_.empty()) wake();
  }

  void expire(std::uint64_t id, const asio::steady_timer* timer) {
    auto it = in_flight_.find(id);
    // An id can be reused: if request 7 ends and a new 7 arrives, a callback already queued for
    // the old one must not stop the new one. A different timer in the entry shows that the
    // callback is out of date.
    if (it == in_flight_.end() || it->second.deadline.get() != timer) return;
    span_event(log::Level::Error, "DeadlineExceeded", it->second.span);
    stop(it);
  }

  // A full queue may refuse the item without harm, because the write loop then has other items to
  // receive and looks at the state again after them.
  void wake() { (void)tx_->try_send(std::nullopt); }

  void fail(std::string_view error) {
    if (closed_) return;
    QF_WARN(kRpcTarget, fmt::format("Requests stream errored out: {}", error));
    close();
  }

  // Can be called repeatedly; only the first call acts. Requests in flight are stopped and get no
  // answer. Closing the socket ends a pending read or write, and the wake reaches a write loop
  // that is waiting on the queue, so both loops resume, see closed_ and finish.
  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, entry] : in_flight_) {
      entry.deadline->cancel();
      stop_request(entry.stop);
    }
    in_flight_.clear();
    std::error_code ignored;
    socket_.shutdown(stream::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake();
  }

  stream::socket socket_;
  AgentServer server_;
  pid_t pid_;
  uid_t uid_;
  ipc::transport::FrameDecoder decoder_;
  std::unordered_map<std::uint64_t, InFlight> in_flight_;
  // Optional only because both halves come from one call in the constructor's body; after that
  // they are never empty.
  std::optional<rt::MpscSender<QueueItem>> tx_;
  std::optional<rt::MpscReceiver<QueueItem>> rx_;
  // Frames waiting to be written, and those the write loop is writing.
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> writing_buf_;
  bool writing_ = false;
  bool input_ended_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_connection(stream::socket s, AgentServer server, pid_t peer_pid, uid_t peer_uid) {
  auto connection = std::make_shared<Connection>(std::move(s), std::move(server), peer_pid, peer_uid);
  auto exec = co_await asio::this_coro::executor;
  // Must be the executor the socket was made with, since both loops share the connection's state.
  // The read loop runs detached, while this coroutine lasts as long as the write loop.
  asio::co_spawn(exec, connection->read_loop(), asio::detached);
  co_await connection->write_loop();
}

// A failure to set up the socket is logged and ends the coroutine normally, without an exception.
// After that, a failed accept or a refused peer costs only that connection, and the loop runs
// until its wait is cancelled.
asio::awaitable<void> listen_at(AgentServer server, std::optional<fs::path> path) {
  auto fd = bind_listener(path);
  if (!fd) {
    QF_WARN(kTarget, "could not bind IPC socket; IPC disabled", {{"error", fd.error()}});
    co_return;
  }
  // Declared before the acceptor and so destroyed after it: the listening socket is closed before
  // its file is removed. The path has a value here, because bind_listener fails without one.
  SocketFile file{*path};
  auto exec = co_await asio::this_coro::executor;
  stream::acceptor acceptor(exec);
  std::error_code assigned;
  acceptor.assign(stream(), fd->get(), assigned);
  if (assigned) {
    QF_WARN(kTarget, "could not bind IPC socket; IPC disabled", {{"error", assigned.message()}});
    co_return;
  }
  (void)fd->release();  // the acceptor owns it now
  QF_INFO(kTarget, "IPC server listening");
  asio::steady_timer pause(exec);
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(stream::acceptor::wait_read, as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    // Accepted by hand after the wait, so the descriptor is non-blocking and close-on-exec from
    // the start.
    core::UniqueFd c(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c) {
      const int err = errno;
      // The waiting peer may have gone before the accept, so there is nothing to report.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      QF_WARN(kTarget, "IPC accept failed", {{"error", os_error(err)}});
      // With an error such as running out of descriptors, the waiting connection keeps the
      // acceptor readable, and without a pause the loop would spin.
      pause.expires_after(server.listener.accept_pause);
      (void)co_await pause.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      const int err = errno;
      c.reset();
      QF_WARN(kTarget, "IPC accept failed", {{"error", os_error(err)}});
      continue;
    }
    // Compared with the credentials the kernel recorded for the peer, before a single byte from it
    // is read.
    if (cred.uid != ::geteuid()) {
      c.reset();
      QF_WARN(kTarget, "IPC peer belongs to another user — connection closed",
              {{"pid", static_cast<std::int64_t>(cred.pid)}, {"uid", static_cast<std::uint64_t>(cred.uid)}});
      continue;
    }
    // One strand per connection keeps its loops and deadline callbacks in turn without tying them
    // to other connections.
    auto strand = new_strand(exec);
    stream::socket socket(strand);
    socket.assign(stream(), c.get(), assigned);
    if (assigned) {
      c.reset();
      QF_WARN(kTarget, "IPC accept failed", {{"error", assigned.message()}});
      continue;
    }
    (void)c.release();  // the socket owns it now
    // The loop goes on using `server`, so the connection gets a clone.
    asio::co_spawn(strand, serve_connection(std::move(socket), server.clone(), cred.pid, cred.uid), asio::detached);
  }
}

asio::awaitable<void> listen(AgentServer server) {
  co_await listen_at(std::move(server), core::paths::socket_path());
}

}  // namespace quillfen::agent::server
