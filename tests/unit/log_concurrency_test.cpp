#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"

namespace quillnet {
namespace {

// Several threads log while another reads the ring: every line must arrive whole, the ring
// must never grow past its size, and each thread's lines must keep their order.
TEST(LogLine, ManyThreadsLogWhileTheRingIsRead) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ thread (\d) line (\d+))");

  testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_LE(recentLogLines().size(), kLogRingLines);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        logLine("thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  const std::string err = testing::internal::GetCapturedStderr();

  const auto lines = recentLogLines();
  ASSERT_EQ(lines.size(), kLogRingLines);
  std::map<std::string, int> last;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    const int n = std::stoi(m[2]);
    auto [it, fresh] = last.emplace(m[1], n);
    if (!fresh) {
      EXPECT_GT(n, it->second) << l;
      it->second = n;
    }
  }
  // Standard error got every line, whole and on its own.
  size_t count = 0;
  for (size_t pos = 0; pos < err.size(); ++count) {
    const size_t end = err.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string l = err.substr(pos, end - pos);
    EXPECT_TRUE(std::regex_match(l, shape)) << l;
    pos = end + 1;
  }
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace quillnet
