#include "core/thread_group.h"

namespace ombrix {

ThreadGroup::ThreadGroup(std::chrono::milliseconds shutdown_limit) : shutdown_limit_(shutdown_limit) {}

ThreadGroup::~ThreadGroup() {
  close();
  (void)join_until(std::chrono::steady_clock::now() + shutdown_limit_);
  std::lock_guard lock(state_->mutex);
  for (auto& entry : state_->entries) {
    if (entry->thread.joinable()) entry->thread.detach();
  }
  state_->entries.clear();
}

bool ThreadGroup::start(std::function<void()> work) {
  std::list<std::shared_ptr<Entry>> ended;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    ended = take_ended_locked();
    auto entry = std::make_shared<Entry>();
    // The new thread waits on the lock held here before it can record its end.
    entry->thread = std::thread([state = state_, entry, work = std::move(work)]() mutable {
      {
        auto body = std::move(work);
        body();
      }
      {
        std::lock_guard lock(state->mutex);
        entry->ended = true;
      }
      state->ended.notify_all();
    });
    state_->entries.push_back(std::move(entry));
  }
  join_all(ended);
  return true;
}

void ThreadGroup::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

bool ThreadGroup::join_until(std::chrono::steady_clock::time_point deadline) {
  std::list<std::shared_ptr<Entry>> ended;
  bool all_ended = false;
  {
    std::unique_lock lock(state_->mutex);
    const auto self = std::this_thread::get_id();
    // The calling thread, when it is one of ours, cannot end while it waits.
    auto others_ended = [&] {
      for (const auto& entry : state_->entries) {
        if (!entry->ended && entry->thread.get_id() != self) return false;
      }
      return true;
    };
    all_ended = state_->ended.wait_until(lock, deadline, others_ended);
    ended = take_ended_locked();
    for (auto it = state_->entries.begin(); all_ended && it != state_->entries.end();) {
      if ((*it)->thread.get_id() == self) {
        (*it)->thread.detach();
        it = state_->entries.erase(it);
      } else {
        ++it;
      }
    }
    all_ended = state_->entries.empty();
  }
  join_all(ended);
  return all_ended;
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  for (const auto& entry : state_->entries) count += entry->ended ? 0 : 1;
  return count;
}

std::list<std::shared_ptr<ThreadGroup::Entry>> ThreadGroup::take_ended_locked() {
  std::list<std::shared_ptr<Entry>> ended;
  for (auto it = state_->entries.begin(); it != state_->entries.end();) {
    if ((*it)->ended) {
      ended.push_back(*it);
      it = state_->entries.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void ThreadGroup::join_all(std::list<std::shared_ptr<Entry>>& ended) {
  for (auto& entry : ended) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

}  // namespace ombrix
