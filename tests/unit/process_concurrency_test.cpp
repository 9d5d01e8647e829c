/*
 * Drives Process and runCommand from several threads at once, using POSIX tools as children.
 * Parallel starts, mixing both start paths through killWithParent, must each get back their own
 * output and exit code. Several threads waiting on one child must all see the same end, and a kill
 * from one thread must wake a blocked waiter. Destroying a Process while its child still runs must
 * not race with the reaping that continues after it.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"

// The children here are POSIX tools (sh, echo, sleep); the Windows side is covered by the
// single-threaded process tests.
#ifndef _WIN32

namespace quillnet {
namespace {

using namespace std::chrono_literals;

// Reports a failed start as a test failure and returns null, so callers only need a null check.
std::unique_ptr<Process> startOrNull(ProcessOptions options) {
  auto started = Process::start(std::move(options));
  EXPECT_TRUE(started) << started.error().message();
  return started ? std::move(*started) : nullptr;
}

TEST(ProcessConcurrency, ParallelStartsKeepTheirOutputsApart) {
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
        ProcessOptions options;
        // The tag and the exit code arrive as $1 and $2 after "sh" as $0, so the script never has
        // to quote the tag into its text.
        options.argv = {"sh", "-c", "echo \"$1\"; echo \"$1\" >&2; exit $2",
                        "sh", tag,  std::to_string(i)};
        options.captureStdout = true;
        options.captureStderr = true;
        // Both ways of starting, interleaved across threads.
        options.killWithParent = (t + i) % 2 == 0;
        auto p = startOrNull(std::move(options));
        ASSERT_NE(p, nullptr);
        // Each child exits with its own loop index, so a mixed-up result would show as a wrong
        // code.
        EXPECT_EQ(p->wait(), i);
        EXPECT_EQ(p->stdoutText(), tag + "\n");
        EXPECT_EQ(p->stderrTail(), tag + "\n");
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(ProcessConcurrency, OneThreadWaitsWhileAnotherKills) {
  for (bool bound : {false, true}) {
    ProcessOptions options;
    options.argv = {"sleep", "3600"};
    options.killWithParent = bound;
    auto p = startOrNull(std::move(options));
    ASSERT_NE(p, nullptr);
    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = p->wait(); });
    std::thread poller([&] {
      // Spins on short waitFor calls until one returns a value, racing the blocking waiter for the
      // child's end.
      while (!p->waitFor(1ms)) {
      }
    });
    EXPECT_TRUE(p->running());
    p->kill();
    waiter.join();
    poller.join();
    // A killed child is reported as 128 plus the signal number.
    EXPECT_EQ(waited, 128 + SIGKILL);
  }
}

TEST(ProcessConcurrency, EveryWaiterSeesTheSameEnd) {
  ProcessOptions options;
  options.argv = {"sh", "-c", "echo done; exit 7"};
  options.captureStdout = true;
  auto p = startOrNull(std::move(options));
  ASSERT_NE(p, nullptr);
  std::vector<std::thread> waiters;
  std::vector<int> codes(4, -1);
  std::vector<std::string> outs(4);
  for (size_t i = 0; i < codes.size(); ++i) {
    waiters.emplace_back([&, i] {
      // Even-numbered waiters block in wait, odd ones use waitFor(10s); -2 would mark a timeout.
      codes[i] = i % 2 == 0 ? p->wait() : p->waitFor(10s).value_or(-2);
      outs[i] = p->stdoutText();
    });
  }
  for (auto& w : waiters) w.join();
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i], 7) << i;
    EXPECT_EQ(outs[i], "done\n") << i;
  }
}

TEST(ProcessConcurrency, RunCommandFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        const std::string tag = std::to_string(t * 100 + i);
        auto result = runCommand({"sh", "-c", "echo \"$1\" >&2; echo \"$1\"", "sh", tag}, 30s);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->exitCode, 0);
        EXPECT_EQ(result->out, tag + "\n");
        EXPECT_EQ(result->errTail, tag + "\n");
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(ProcessConcurrency, ObjectsDestroyedWhileTheirChildrenRun) {
  // Each monitor outlives its Process and reaps on its own; nothing here may race.
  std::vector<std::thread> threads;
  // Each Process is destroyed when its thread's lambda ends, and only the pid is kept. A slot left
  // at -1 means the start failed.
  std::vector<int> pids(6, -1);
  for (size_t t = 0; t < pids.size(); ++t) {
    threads.emplace_back([&, t] {
      ProcessOptions options;
      options.argv = {"sleep", "3600"};
      options.captureStdout = true;
      options.killWithParent = t % 2 == 0;
      auto p = startOrNull(std::move(options));
      if (p) pids[t] = p->pid();
    });
  }
  for (auto& t : threads) t.join();
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    // kill returning 0 shows that each child outlived its Process object, and it also ends the
    // sleeper.
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
  }
}

}  // namespace
}  // namespace quillnet

#endif  // _WIN32
