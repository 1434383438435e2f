#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillfen::core {
namespace {

// An end left open across exec would leak into every program the agent
// starts, and keep a reader of the other end from seeing its close.
TEST(OpenPipe, BothEndsCloseOnExecAndBlocking) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe) << pipe.error().to_string();
  for (const UniqueFd* end : {&pipe->read, &pipe->write}) {
    ASSERT_TRUE(*end);
    EXPECT_NE(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(end->get(), F_GETFL) & O_NONBLOCK, 0);
  }
  const char sent = 'q';
  ASSERT_EQ(::write(pipe->write.get(), &sent, 1), 1);
  char got = 0;
  ASSERT_EQ(::read(pipe->read.get(), &got, 1), 1);
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace quillfen::core
