// A tree writer's files written by a thread of their own while the caller goes on (a
// chip run's dumps written while its next step is computed). Jobs run there in the order
// they are handed over, each with a buffer the thread keeps for the next one; at most
// `depth` wait at once (the caller waits for room), so what waits stays bounded whatever
// the run's length. The first error of a job stops the thread; the next hand-over or
// finish() raises it again. The destructor drops what still waits and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vexakit/support/tree_writer.hpp"

namespace vexakit {

class TreeWriterThread {
 public:
  using Job = std::function<void(TreeWriter&, std::string& buffer)>;

  // `tree` is used by this thread alone until finish() returns or this is destroyed; its
  // scratch directory is made first, here (TreeWriter::prepare).
  TreeWriterThread(TreeWriter& tree, size_t depth);
  ~TreeWriterThread();
  TreeWriterThread(const TreeWriterThread&) = delete;
  TreeWriterThread& operator=(const TreeWriterThread&) = delete;

  // Hands `job` over, waiting while `depth` jobs wait; raises the error of an earlier job.
  void submit(Job job);
  // Waits until every job handed over has run; raises the first error of one.
  void finish();

 private:
  void run();
  void raise_error_locked();

  TreeWriter& tree_;
  const size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool running_job_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace vexakit
