/*
 * A queue under one mutex passes jobs from submit() to the loop in run(); submit(), finish() and
 * that loop wait on one condition variable, so notifications wake all of them.
 */
#include "vexakit/support/tree_writer_thread.hpp"

namespace vexakit {

// A depth of 0 becomes 1, since submit() would otherwise wait forever for room.
TreeWriterThread::TreeWriterThread(TreeWriter& tree, size_t depth)
    : tree_(tree), depth_(depth == 0 ? 1 : depth) {
  tree_.prepare();  // its warnings shown on the caller's thread, never on this one's
  thread_ = std::thread([this] { run(); });
}

TreeWriterThread::~TreeWriterThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  changed_.notify_all();
  // A job already running is completed first.
  thread_.join();
}

void TreeWriterThread::raise_error_locked() {
  if (error_) std::rethrow_exception(error_);
}

void TreeWriterThread::submit(Job job) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return error_ || jobs_.size() < depth_; });
  raise_error_locked();
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

void TreeWriterThread::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return error_ || (jobs_.empty() && !running_job_); });
  raise_error_locked();
}

void TreeWriterThread::run() {
  std::string buffer;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set before unlocking, so finish() cannot take the emptied queue for finished work.
    running_job_ = true;
    lock.unlock();
    std::exception_ptr failed;
    try {
      job(tree_, buffer);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    running_job_ = false;
    if (failed) {
      // Never cleared, so every later submit() or finish() raises it too.
      error_ = failed;
      jobs_.clear();
    }
    changed_.notify_all();
    if (failed) return;
  }
}

}  // namespace vexakit
