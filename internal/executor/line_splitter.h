#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvane::executor {

// Cuts a byte stream into lines. A line ends at a line feed; one carriage return right
// before it is dropped too. At the end, the bytes after the last line feed form one more
// line. A line has at most kMaxLine bytes: a longer one is reported cut, its head followed by
// the marker " … [N bytes cut]" (N the bytes left out), the two together kMaxLine bytes at
// most; the cut moves back to the start of a UTF-8 sequence it would split. The buffer starts
// at 4096 bytes and doubles, up to 65536, while an unfinished line fills it or while each read
// fills all of its free space (a stream writing in bulk is then read in large pieces). Past
// the buffer, a long line's head waits in a string of its own while the rest of the line is
// only counted, so the next line is found whatever the length. Not thread-safe; one per
// stream.
class LineSplitter {
 public:
  static constexpr std::size_t kInitialBuffer = 4096;
  static constexpr std::size_t kMaxBuffer = 65536;
  static constexpr std::size_t kMaxLine = kMaxBuffer - 1;
  using LineFn = std::function<void(std::string_view)>;

  // Free space to read into (never empty). The bytes must then be handed over with Commit.
  [[nodiscard]] std::span<char> WritableSpace();
  // Takes `n` bytes just written into WritableSpace and reports every finished line.
  void Commit(std::size_t n, const LineFn& on_line);
  // Copies `bytes` in and reports every finished line (for callers without a read call).
  void Feed(std::string_view bytes, const LineFn& on_line);
  // End of stream: reports the unterminated last line, if any (cut when overlong).
  void Finish(const LineFn& on_line);
  [[nodiscard]] std::size_t Capacity() const { return cap_; }

 private:
  // Reports the overlong line held in head_ (long_bytes_ in all, last byte long_last_), cut.
  void finishLong(const LineFn& on_line);

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;  // first byte of the unfinished line
  std::size_t end_ = 0;    // end of the bytes held
  // Inside a line longer than the buffer: its first kMaxLine bytes, every byte of it seen so
  // far (the head's included) and the last of them (a carriage return ending it is dropped).
  bool long_ = false;
  std::string head_;
  std::uint64_t long_bytes_ = 0;
  char long_last_ = 0;
  bool filled_ = false;  // the last Commit used all the space WritableSpace offered
};

}  // namespace korvane::executor
