/*
 * Turns a stream that arrives in arbitrary pieces into lines, using one buffer in which start_ to
 * end_ holds the unfinished line. A caller alternates WritableSpace and Commit, or lets Feed do
 * so, and calls Finish when the stream ends. WritableSpace makes room by growing, by moving bytes
 * to the front or by giving up on an overlong line; Commit searches the new bytes and reports
 * lines.
 */
#include "internal/executor/line_splitter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvane::executor {

std::span<char> LineSplitter::WritableSpace() {
  if (!buf_) {
    buf_ = std::make_unique<char[]>(kInitialBuffer);
    cap_ = kInitialBuffer;
  }
  // Clearing the flag here makes one full read double the buffer once, even if the space is asked
  // for again before the next Commit.
  const bool filled = std::exchange(filled_, false);
  if (filled && cap_ < kMaxBuffer) {
    // The last read took all the space there was: more is likely waiting, so read more at once.
    auto bigger = std::make_unique<char[]>(cap_ * 2);
    std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
    buf_ = std::move(bigger);
    cap_ *= 2;
    end_ -= start_;
    start_ = 0;
  } else if (end_ == cap_) {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else if (cap_ < kMaxBuffer) {
      auto bigger = std::make_unique<char[]>(cap_ * 2);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ *= 2;
    } else {
      // The unfinished line fills the largest buffer: it cannot end in time. Drop it and
      // skip to its line feed.
      start_ = end_ = 0;
      skipping_ = true;
    }
  }
  return {buf_.get() + end_, cap_ - end_};
}

void LineSplitter::Commit(std::size_t n, const LineFn& on_line) {
  // Bytes before the old end_ were searched earlier and hold no line feed, so a long line is not
  // scanned again from its start.
  std::size_t scan = end_;
  end_ += n;
  filled_ = end_ == cap_;
  if (skipping_) {
    const void* lf = std::memchr(buf_.get() + scan, '\n', end_ - scan);
    if (lf == nullptr) {
      start_ = end_ = 0;
      return;
    }
    skipping_ = false;
    scan = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.get()) + 1;
    start_ = scan;
  }
  while (scan < end_) {
    const void* lf = std::memchr(buf_.get() + scan, '\n', end_ - scan);
    if (lf == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.get());
    std::size_t len = at - start_;
    if (len > 0 && buf_[at - 1] == '\r') --len;
    // The view points into the buffer and is good only during the call, since later reads
    // overwrite or move the bytes.
    on_line(std::string_view(buf_.get() + start_, len));
    start_ = scan = at + 1;
  }
  if (start_ == end_) start_ = end_ = 0;
}

void LineSplitter::Feed(std::string_view bytes, const LineFn& on_line) {
  while (!bytes.empty()) {
    const std::span<char> space = WritableSpace();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    Commit(n, on_line);
    bytes.remove_prefix(n);
  }
}

void LineSplitter::Finish(const LineFn& on_line) {
  const std::size_t len = end_ - start_;
  // A line of exactly 65536 bytes can still be held here, because skipping_ is set only by the
  // next WritableSpace; the length test drops it.
  if (!skipping_ && len > 0 && len < kMaxBuffer) {
    const std::size_t keep = buf_[end_ - 1] == '\r' ? len - 1 : len;
    on_line(std::string_view(buf_.get() + start_, keep));
  }
  start_ = end_ = 0;
  skipping_ = false;
  filled_ = false;
}

}  // namespace korvane::executor
