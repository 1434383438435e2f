// The variant-error base the device-side error classes share: equality and
// the tag come from the held variant, not from the class around it.
#include "core/variant_error.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <variant>

namespace quillfen::core {
namespace {

struct SampleVariants {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Code {
    int code = 0;
    friend bool operator==(const Code&, const Code&) = default;
  };
  using Value = std::variant<Text, Empty, Code>;
};

class SampleError : public VariantError<SampleVariants> {
 public:
  using VariantError::VariantError;
  friend bool operator==(const SampleError&, const SampleError&) = default;
};

TEST(VariantError, EqualityAndTagFollowTheHeldVariant) {
  struct Case {
    const char* what;
    SampleError a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same text", SampleError::Text{"x"}, SampleError::Text{"x"}, true},
      {"other text", SampleError::Text{"x"}, SampleError::Text{"y"}, false},
      {"other variant", SampleError::Empty{}, SampleError::Code{0}, false},
      {"same code", SampleError::Code{7}, SampleError::Code{7}, true},
      {"other code", SampleError::Code{7}, SampleError::Code{8}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.what;
  // The tag is the variant's place in `Value`, which wire forms carry.
  EXPECT_EQ(SampleError(SampleError::Code{3}).tag(), std::size_t{2});
}

}  // namespace
}  // namespace quillfen::core
