#include "device/pairing/registers.hpp"

#include "core/text.hpp"
#include "hidpp/protocol/v10.hpp"
#include "log/log.hpp"

namespace quillfen::device::pairing::registers {

namespace {

constexpr std::size_t kMaxNameLen = 13;

PairingError converted(const char* message, std::uint8_t reg, const hidpp::protocol::v10::Error& e) {
  QF_WARN(kTarget, message, {{"register", core::text::hex2(reg)}, {"e", e.debug()}});
  return PairingError::register_failed(std::string(e.to_string()));
}

}  // namespace

Long bolt_pair_request(const DiscoveredDevice& device) {
  return bolt::pair_request(device.address, device.auth_method, device.kind);
}

asio::awaitable<std::expected<void, PairingError>> write_register(Channel channel, std::uint8_t reg, Short params) {
  auto r = co_await hidpp::protocol::v10::write_register(std::move(channel), hidpp::receiver::kReceiverIndex, reg, params);
  if (!r) co_return std::unexpected(converted("register write failed", reg, r.error()));
  co_return std::expected<void, PairingError>{};
}

asio::awaitable<std::expected<void, PairingError>> write_long_register(Channel channel, std::uint8_t reg,
                                                                       Long params) {
  auto r =
      co_await hidpp::protocol::v10::write_long_register(std::move(channel), hidpp::receiver::kReceiverIndex, reg, params);
  if (!r) co_return std::unexpected(converted("long register write failed", reg, r.error()));
  co_return std::expected<void, PairingError>{};
}

RawReport RawReport::from(const hidpp::HidppMessage& m) {
  RawReport r;
  r.kind = m.kind();
  r.device_index = m.device_index();
  r.sub_id = m.sub_id();
  for (std::size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = m.report_byte(3 + i);
  return r;
}

std::optional<std::string> passkey_digits(const RawReport& report) {
  std::string digits;
  for (std::size_t pos = 4; pos <= 9; ++pos) {
    const std::uint8_t b = report.at(pos);
    if (b == 0) break;
    if (b < '0' || b > '9') return std::nullopt;
    digits.push_back(static_cast<char>(b));
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

DiscoveryPart discovery_part(const RawReport& report) {
  DiscoveryPart out;
  out.key = static_cast<std::uint16_t>(report.at(3) | (report.at(4) << 8));
  switch (report.at(5)) {
    case 0: {
      DeviceInformationPart info;
      info.kind = report.at(7);
      for (std::size_t i = 0; i < 6; ++i) info.address[i] = report.at(10 + i);
      info.auth_method = report.at(18);
      out.part = info;
      break;
    }
    case 1: {
      const std::size_t len = std::min<std::size_t>(report.at(6), kMaxNameLen);
      // A long report has room for 13 name bytes from byte 7; a short one
      // carries none past byte 6.
      out.part = NamePart{core::text::lossy_utf8(std::span<const std::uint8_t>(report.bytes.data() + 4, len))};
      break;
    }
    default: break;
  }
  return out;
}

void apply_part(DiscoveredAccumulator& record, const DiscoveryPart& part) {
  if (const auto* info = std::get_if<DeviceInformationPart>(&part.part)) {
    record.kind = info->kind;
    record.address = info->address;
    record.auth_method = info->auth_method;
  } else if (const auto* name = std::get_if<NamePart>(&part.part)) {
    record.name = name->name;
  }
}

}  // namespace quillfen::device::pairing::registers
