/*
 * Turns one request into a list of timed reports and lets tests distort that list. handle() first
 * looks for a refusing fault, then calls answer() or refused(), then runs the matching faults over
 * the result, and last wakes wait_until(). Spontaneous reports take another path: emit() hands
 * them straight to the attached sink, untouched by faults. base_mutex_ guards the sink and the
 * faults and is released before derived code or the sink runs.
 */
#include "kit/emulator/model.hpp"

#include <algorithm>

namespace quillfen::kit::emulator {

bool RequestMatch::matches(std::span<const std::uint8_t> request) const {
  // Bytes past the end read as 0, so a field set to 0 also matches a request too short to hold it.
  const auto at = [&](std::size_t i) -> std::uint8_t { return i < request.size() ? request[i] : 0; };
  if (device_index && *device_index != at(1)) return false;
  if (byte2 && *byte2 != at(2)) return false;
  if (byte3 && *byte3 != at(3)) return false;
  if (function && *function != (at(3) >> 4)) return false;
  if (p0 && *p0 != at(4)) return false;
  return true;
}

Report make_report(std::size_t len, std::initializer_list<std::uint8_t> head) {
  Report r(len, 0);
  // A head longer than the report is cut to fit; a shorter one leaves the rest zero.
  std::copy_n(head.begin(), std::min(head.size(), len), r.begin());
  return r;
}

Report short_report(std::initializer_list<std::uint8_t> head) {
  auto r = make_report(kShortLen, head);
  // The id is written last, so it replaces whatever the head gave as its first byte.
  r[0] = kShortId;
  return r;
}

Report long_report(std::initializer_list<std::uint8_t> head) {
  auto r = make_report(kLongLen, head);
  r[0] = kLongId;
  return r;
}

std::uint8_t param(std::span<const std::uint8_t> report, std::size_t index) {
  return index + 4 < report.size() ? report[index + 4] : 0;
}

void Model::attach(Sink sink) {
  std::lock_guard lock(base_mutex_);
  sink_ = std::move(sink);
}

void Model::add_fault(Fault fault) {
  std::lock_guard lock(base_mutex_);
  faults_.push_back(std::move(fault));
}

void Model::clear_faults() {
  std::lock_guard lock(base_mutex_);
  faults_.clear();
}

void Model::emit(Report report, Millis delay) {
  Sink sink;
  {
    std::lock_guard lock(base_mutex_);
    sink = sink_;
  }
  // The sink is called on a copy with the lock released, so it may call back into the model
  // without deadlock. With no sink attached the report is dropped.
  if (sink) sink(Outgoing{std::move(report), delay});
}

namespace {

bool is_error_v20(const Report& r) { return r.size() > 4 && r[2] == 0xFF; }

void set_software_id(Report& r, std::uint8_t id) {
  if (r.size() < 4) return;
  // An error report carries the software id in byte 4.
  const std::size_t pos = is_error_v20(r) ? 4 : 3;
  // Only the low nibble changes: 0x1A with id 3 becomes 0x13, and the function stays 1.
  r[pos] = static_cast<std::uint8_t>((r[pos] & 0xF0) | (id & 0x0F));
}

void apply(const Fault& f, std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  using K = Fault::Kind;
  switch (f.kind) {
    case K::Drop:
      out.clear();
      break;
    case K::Delay:
      for (auto& o : out) o.delay += f.delay;
      break;
    case K::Duplicate: {
      // The count is fixed before the loop because push_back grows the list being read.
      const auto n = out.size();
      for (std::size_t i = 0; i < n; ++i) out.push_back(Outgoing{out[i].bytes, out[i].delay + f.delay});
      break;
    }
    case K::ErrorV10:
      // The one error replaces the whole list, so it is sent even if the model gave no answer.
      // Request bytes 2 and 3 move to bytes 3 and 4.
      out.assign(1, Outgoing{short_report({kShortId, at(request, 1), 0x8F, at(request, 2), at(request, 3), f.code}),
                             f.delay});
      break;
    case K::ErrorV20:
    case K::RefuseV20: {
      Report r = at(request, 0) == kLongId ? long_report({}) : short_report({});
      r[1] = at(request, 1);
      r[2] = 0xFF;
      r[3] = at(request, 2);
      r[4] = at(request, 3);
      r[5] = f.code;
      out.assign(1, Outgoing{std::move(r), f.delay});
      break;
    }
    case K::WrongSoftwareId:
      for (auto& o : out) set_software_id(o.bytes, f.code);
      break;
    case K::OtherReaderFirst: {
      std::vector<Outgoing> both;
      for (auto& o : out) {
        Outgoing other = o;
        // An error report's parameters start after its software id.
        const std::size_t first = is_error_v20(other.bytes) ? 5 : 4;
        for (std::size_t i = first; i < other.bytes.size(); ++i) other.bytes[i] = static_cast<std::uint8_t>(~other.bytes[i]);
        if (f.code != 0) set_software_id(other.bytes, f.code);
        both.push_back(std::move(other));
        both.push_back(std::move(o));
      }
      out = std::move(both);
      break;
    }
    case K::ShortReply:
      for (auto& o : out) {
        o.bytes.resize(kShortLen, 0);
        o.bytes[0] = kShortId;
      }
      break;
    case K::WrongLength:
      for (auto& o : out) o.bytes.resize(f.length, 0);
      break;
    case K::Replace: {
      Report r = f.reply;
      // Starts at 1 so that the reply keeps its own report id.
      for (std::size_t i = 1; i < 4 && i < r.size(); ++i) r[i] = at(request, i);
      out.assign(1, Outgoing{std::move(r), f.delay});
      break;
    }
    case K::ForeignReportId:
      for (auto& o : out) {
        if (!o.bytes.empty()) o.bytes[0] = f.code;
      }
      break;
  }
}

}  // namespace

std::vector<Outgoing> Model::handle(std::span<const std::uint8_t> request) {
  std::vector<Outgoing> out;
  bool refuse = false;
  {
    std::lock_guard lock(base_mutex_);
    // This pass only decides whether to refuse; the second pass writes the error and uses up the
    // count.
    for (const auto& f : faults_) refuse = refuse || (f.kind == Fault::Kind::RefuseV20 && f.match.matches(request));
  }
  // A refused request leaves the model's state as it was.
  if (refuse) {
    refused(request);
  } else {
    answer(request, out);
  }
  {
    std::lock_guard lock(base_mutex_);
    for (auto it = faults_.begin(); it != faults_.end();) {
      if (!it->match.matches(request)) {
        ++it;
        continue;
      }
      // Faults run in the order they were added, each on the previous one's result: Drop followed
      // by ErrorV10 still sends the error.
      apply(*it, request, out);
      // A count of 2 falls to 1, and the second match erases the fault. A negative count is never
      // decremented, so the fault stays until clear_faults().
      if (it->count > 0 && --it->count == 0) {
        it = faults_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Taking the mutex orders the change before a waiter's next look.
  { std::lock_guard lock(handled_mutex_); }
  handled_.notify_all();
  return out;
}

bool Model::wait_until(const std::function<bool()>& done, Millis limit) const {
  std::unique_lock lock(handled_mutex_);
  // Returns what `done` says at the end, so a condition that becomes true right at the limit still
  // counts.
  return handled_.wait_for(lock, limit, done);
}

}  // namespace quillfen::kit::emulator
