#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace korvane::executor {

// Cuts a byte stream into lines. A line ends at a line feed; one carriage return right
// before it is dropped too. At the end, the bytes after the last line feed form one more
// line. A line must fit with its line feed into 65536 bytes (so at most 65535 bytes); a longer
// one is skipped up to its line feed and yields nothing. The buffer starts at 4096 bytes and
// doubles, up to 65536, while an unfinished line fills it or while each read fills all of its
// free space (a stream writing in bulk is then read in large pieces). Not thread-safe; one
// per stream.
class LineSplitter {
 public:
  static constexpr std::size_t kInitialBuffer = 4096;
  static constexpr std::size_t kMaxBuffer = 65536;
  using LineFn = std::function<void(std::string_view)>;

  // Free space to read into (never empty). The bytes must then be handed over with Commit.
  [[nodiscard]] std::span<char> WritableSpace();
  // Takes `n` bytes just written into WritableSpace and reports every finished line.
  void Commit(std::size_t n, const LineFn& on_line);
  // Copies `bytes` in and reports every finished line (for callers without a read call).
  void Feed(std::string_view bytes, const LineFn& on_line);
  // End of stream: reports the unterminated last line, if any and within the limit.
  void Finish(const LineFn& on_line);
  [[nodiscard]] std::size_t Capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;  // first byte of the unfinished line
  std::size_t end_ = 0;    // end of the bytes held
  bool skipping_ = false;  // inside an overlong line, dropping up to its line feed
  bool filled_ = false;    // the last Commit used all the space WritableSpace offered
};

}  // namespace korvane::executor
