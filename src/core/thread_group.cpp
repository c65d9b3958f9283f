#include "core/thread_group.h"

namespace ombrix {

ThreadGroup::ThreadGroup(std::chrono::milliseconds shutdown_limit) : shutdown_limit_(shutdown_limit) {}

ThreadGroup::~ThreadGroup() {
  close();
  (void)join_until(std::chrono::steady_clock::now() + shutdown_limit_);
  std::list<std::shared_ptr<Entry>> running;
  {
    std::lock_guard lock(state_->mutex);
    running.swap(state_->entries);
  }
  let_go(std::move(running));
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
  std::list<std::shared_ptr<Entry>> own;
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
        own.push_back(*it);
        it = state_->entries.erase(it);
      } else {
        ++it;
      }
    }
    all_ended = state_->entries.empty();
  }
  join_all(ended);
  let_go(std::move(own));
  return all_ended;
}

void ThreadGroup::join() {
  std::list<std::shared_ptr<Entry>> joined;
  {
    std::lock_guard lock(state_->mutex);
    const auto self = std::this_thread::get_id();
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      if ((*it)->thread.get_id() != self) {
        joined.splice(joined.end(), state_->entries, it++);
      } else {
        ++it;
      }
    }
  }
  join_all(joined);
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

void ThreadGroup::let_go(std::list<std::shared_ptr<Entry>> entries) {
  const auto self = std::this_thread::get_id();
  std::list<Outliving> ended;
  {
    OutlivingList& list = outliving_list();
    std::lock_guard list_lock(list.mutex);
    for (auto& entry : entries) {
      if (!entry->thread.joinable()) continue;
      list.threads.push_back(Outliving{state_, entry});
    }
    // Threads let go earlier that have ended since are joined here, so the
    // list holds only work still running.
    for (auto it = list.threads.begin(); it != list.threads.end();) {
      bool done = false;
      {
        std::lock_guard state_lock(it->state->mutex);
        done = it->entry->ended && it->entry->thread.get_id() != self;
      }
      if (done) {
        ended.splice(ended.end(), list.threads, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& outliving : ended) outliving.entry->thread.join();
}

// Never destroyed: a std::thread still joinable at its destruction ends the
// process, and these may still run while static objects go.
ThreadGroup::OutlivingList& ThreadGroup::outliving_list() {
  static OutlivingList* list = new OutlivingList;
  return *list;
}

std::size_t ThreadGroup::outliving_count() {
  OutlivingList& list = outliving_list();
  std::lock_guard lock(list.mutex);
  return list.threads.size();
}

void ThreadGroup::join_all(std::list<std::shared_ptr<Entry>>& ended) {
  for (auto& entry : ended) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

}  // namespace ombrix
