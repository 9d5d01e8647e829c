#pragma once
// Background tasks that must not outlive their owner: each runs on its own thread with a
// stop token, and the group's destructor (or stopAndJoin) asks them all to stop and waits
// for them. Finished threads are joined as new tasks arrive, so they do not pile up.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quillnet {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` unless the group is stopping (then it is dropped). Returns whether it runs.
  bool spawn(std::function<void(std::stop_token)> task);

  // Asks every task to stop, waits for them, and refuses new ones from then on.
  void stopAndJoin();

  // The tasks that have not finished yet.
  std::size_t busy();

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
  };
  std::mutex mu_;
  bool stopping_ = false;
  std::list<Entry> tasks_;
};

}  // namespace quillnet
