#include "util/task_group.h"

namespace quillnet {

bool TaskGroup::spawn(std::function<void(std::stop_token)> task) {
  std::list<Entry> finished;
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  tasks_.emplace_back();
  Entry& entry = tasks_.back();
  // The entry's address is stable in a list; `done` is written under the group's lock.
  entry.thread = std::jthread([this, &entry, task = std::move(task)](std::stop_token stop) {
    task(stop);
    std::lock_guard done(mu_);
    entry.done = true;
  });
  // `finished` is joined on the way out, after the lock is released (locals go in reverse
  // order); those threads have already passed their last use of the lock.
  return true;
}

std::size_t TaskGroup::busy() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : tasks_) {
    if (!e.done) ++n;
  }
  return n;
}

void TaskGroup::stopAndJoin() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(tasks_);
  }
  for (auto& e : all) e.thread.request_stop();
  // Joined by the jthreads' destructors when `all` goes.
}

}  // namespace quillnet
