#include "hidpp/feature/rgb_effects.hpp"

namespace quillfen::hidpp::feature::rgb_effects {

asio::awaitable<std::expected<v20::Reply, Error>> set_control_state(FeatureHandle handle, std::uint8_t a,
                                                                    std::uint8_t b) {
  const RequestHeader header = handle.request_header(5);
  co_return co_await v20::request_echoed(handle.channel, header, std::array<std::uint8_t, 3>{0x01, a, b});
}

}  // namespace quillfen::hidpp::feature::rgb_effects
