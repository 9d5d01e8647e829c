// The instance lock: one holder per data folder, let go when released or destroyed, and
// never carried on by a child process.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "fixtures/standin_commands.h"
#include "fixtures/temp_dir.h"
#include "util/instance_lock.h"
#include "util/process.h"

#ifndef _WIN32
// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;
#endif

using namespace quillnet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Two separate folders show that a lock belongs to one folder and not to the process.
struct InstanceLockTest : ::testing::Test {
  fs::path dir, other;
  void SetUp() override {
    dir = test::makeTempDir("quillnet-lock");
    other = test::makeTempDir("quillnet-lock-other");
    ASSERT_FALSE(dir.empty());
    ASSERT_FALSE(other.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(other, ec);
  }
  // An error fails the test, so false can only mean another holder has the folder. The probe lock
  // is destroyed on return, which lets it go again.
  bool takenNow(const fs::path& d) {
    auto lock = InstanceLock::tryAcquire(d);
    EXPECT_TRUE(lock.has_value()) << lock.error().message();
    return lock && lock->held();
  }
};

// A child that stays up until it is ended: the stand-in tray helper.
class LongLivedChild {
 public:
  // On Windows the child is tied to this process. On POSIX it is spawned raw, so nothing but the
  // lock's own descriptor flags keeps the lock away from it.
  LongLivedChild() {
    const std::string program = test::standinCommand("powershell").string();
#ifdef _WIN32
    ProcessOptions o;
    o.argv = {program};
    o.killWithParent = true;
    auto p = Process::start(o);
    EXPECT_TRUE(p.has_value());
    if (p) process_ = std::move(*p);
#else
    // Spawned by hand with no clean-up of descriptors, as a library or the system might:
    // only close-on-exec keeps the lock out of it.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
#endif
  }
  // Kills the child and reaps it, so no zombie or stray child outlives the test.
  ~LongLivedChild() {
#ifdef _WIN32
    if (process_) {
      process_->kill();
      process_->waitFor(10s);
    }
#else
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
#endif
  }

 private:
#ifdef _WIN32
  std::unique_ptr<Process> process_;
#else
  pid_t pid_ = 0;
#endif
};

}  // namespace

TEST_F(InstanceLockTest, OneHolderPerFolderUntilReleased) {
  auto first = InstanceLock::tryAcquire(dir);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->held());
  EXPECT_FALSE(takenNow(dir)) << "a second holder of the same folder";
  EXPECT_TRUE(takenNow(other)) << "another folder has a lock of its own";

  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(takenNow(dir));
}

TEST_F(InstanceLockTest, DestroyingOrMovingTheHolderKeepsExactlyOneLock) {
  {
    auto first = InstanceLock::tryAcquire(dir);
    ASSERT_TRUE(first && first->held());
    // Moving transfers the hold. Only one of the two objects may report it, or the destructor of
    // each would release.
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(moved.held());
    // The moved-from release must not free the lock held by moved, which the following check
    // confirms.
    first->release();  // the moved-from object holds nothing to let go of
    EXPECT_FALSE(takenNow(dir));
  }
  EXPECT_TRUE(takenNow(dir)) << "the destroyed holder kept the lock";
}

TEST_F(InstanceLockTest, WaitingTakesTheLockOnlyOnceItIsFree) {
  auto first = InstanceLock::tryAcquire(dir);
  ASSERT_TRUE(first && first->held());
  // A wait that runs out is not an error. It yields a lock object that does not hold the folder.
  auto waited = InstanceLock::acquire(dir, 100ms, 10ms);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->held());
  first->release();
  waited = InstanceLock::acquire(dir, 10s, 10ms);
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->held());
}

// The lock is held while the child is spawned, the moment it could be inherited. Once this process
// lets go, the folder must be free even though the child still runs.
TEST_F(InstanceLockTest, AChildProcessDoesNotInheritTheLock) {
  auto lock = InstanceLock::tryAcquire(dir);
  ASSERT_TRUE(lock && lock->held());
  LongLivedChild child;
  lock->release();
  EXPECT_TRUE(takenNow(dir)) << "the child still holds the lock after we let go";
}

#ifndef _WIN32
// The lock file cannot be created in a folder that does not exist. The error must name the file so
// the cause is visible.
TEST_F(InstanceLockTest, AFolderThatCannotHoldTheLockFileIsAnError) {
  auto lock = InstanceLock::tryAcquire(dir / "missing");
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error().message().find("instance.lock"), std::string::npos)
      << lock.error().message();
}
#endif
