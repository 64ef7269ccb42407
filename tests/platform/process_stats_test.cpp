// Figures of the running process.
#include "platform/process_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/unique_fd.h"

namespace kvx {
namespace {

// The count follows the descriptors opened and closed, also with many of
// them (where listing /proc/self/fd would be read entry by entry).
TEST(ProcessStatsTest, CountsOpenFileDescriptors) {
  const std::optional<std::uint64_t> before = OpenFileDescriptors();
  ASSERT_TRUE(before.has_value());
  std::vector<UniqueFd> opened;
  for (int i = 0; i < 300; ++i) {
    opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.back().valid());
  }
  EXPECT_EQ(OpenFileDescriptors(), *before + 300);
  opened.clear();
  EXPECT_EQ(OpenFileDescriptors(), before);
}

}  // namespace
}  // namespace kvx
