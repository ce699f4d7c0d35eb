#include "internal/executor/line_splitter.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace korvane::executor {
namespace {

// " … [" and " bytes cut]" around the count; the ellipsis is U+2026 in UTF-8.
constexpr std::string_view kCutOpen = " \xE2\x80\xA6 [";
constexpr std::string_view kCutClose = " bytes cut]";

std::size_t digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::span<char> LineSplitter::WritableSpace() {
  if (!buf_) {
    buf_ = std::make_unique<char[]>(kInitialBuffer);
    cap_ = kInitialBuffer;
  }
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
      // The unfinished line fills the largest buffer: keep its head aside and only count the
      // rest up to its line feed.
      long_ = true;
      head_.assign(buf_.get(), kMaxLine);
      long_bytes_ = end_;
      long_last_ = buf_[end_ - 1];
      start_ = end_ = 0;
    }
  }
  return {buf_.get() + end_, cap_ - end_};
}

void LineSplitter::finishLong(const LineFn& on_line) {
  const std::uint64_t len = long_bytes_ - (long_last_ == '\r' ? 1 : 0);
  if (len <= kMaxLine) {
    // 65535 bytes and the carriage return of a CRLF: the line fits after all.
    head_.resize(static_cast<std::size_t>(len));
  } else {
    // The longest head whose marker still fits: the count's digits decide the marker's size.
    const std::size_t marker = kCutOpen.size() + kCutClose.size();
    std::size_t keep = 0;
    for (std::size_t d = 1; d <= 20; ++d) {
      keep = kMaxLine - marker - d;
      if (digits(len - keep) <= d) break;
    }
    // The first byte cut must not be inside a UTF-8 sequence: cut the whole sequence instead
    // (at most 3 bytes back to its lead byte; bytes that are no UTF-8 are cut where they are).
    if (continuationByte(head_[keep])) {
      for (std::size_t back = 1; back <= 3 && back <= keep; ++back) {
        const auto c = static_cast<unsigned char>(head_[keep - back]);
        if (continuationByte(head_[keep - back])) continue;
        if (c >= 0xC0) keep -= back;
        break;
      }
    }
    // Cutting back at most 3 bytes adds at most one digit, so the line still fits.
    const std::uint64_t cut = len - keep;
    char count[24];
    const auto [end, ec] = std::to_chars(count, count + sizeof count, cut);
    head_.resize(keep);
    head_ += kCutOpen;
    head_.append(count, end);
    head_ += kCutClose;
  }
  on_line(head_);
  std::string().swap(head_);  // an idle stream holds no more than its buffer
  long_ = false;
  long_bytes_ = 0;
}

void LineSplitter::Commit(std::size_t n, const LineFn& on_line) {
  std::size_t scan = end_;
  end_ += n;
  filled_ = end_ == cap_;
  if (long_) {
    const void* lf = std::memchr(buf_.get() + scan, '\n', end_ - scan);
    const std::size_t at =
        lf == nullptr ? end_ : static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.get());
    long_bytes_ += at - scan;
    if (at > scan) long_last_ = buf_[at - 1];
    if (lf == nullptr) {
      start_ = end_ = 0;
      return;
    }
    finishLong(on_line);
    scan = at + 1;
    start_ = scan;
  }
  while (scan < end_) {
    const void* lf = std::memchr(buf_.get() + scan, '\n', end_ - scan);
    if (lf == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.get());
    std::size_t len = at - start_;
    if (len > 0 && buf_[at - 1] == '\r') --len;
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
  if (!long_ && len == kMaxBuffer) {
    // The last read filled the buffer with one unfinished line.
    long_ = true;
    head_.assign(buf_.get(), kMaxLine);
    long_bytes_ = len;
    long_last_ = buf_[end_ - 1];
  } else if (!long_ && len > 0) {
    const std::size_t keep = buf_[end_ - 1] == '\r' ? len - 1 : len;
    on_line(std::string_view(buf_.get() + start_, keep));
  }
  if (long_) finishLong(on_line);
  start_ = end_ = 0;
  filled_ = false;
}

}  // namespace korvane::executor
