// Cuts a byte stream into lines three ways (whole, in chunks, through the read-buffer
// interface with chunk sizes derived from the input) and compares each with lines computed
// directly from the rules.
//
// Input: the stream, where 0xFE introduces a run "0xFE lo hi byte" of (lo + 256 * hi) copies
// of byte, so that small inputs reach the 64 KiB line limit. The stream is cut off at 136 KiB,
// room for two lines at the limit, to keep each input fast.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/executor/line_splitter.h"

namespace {

using korvane::executor::LineSplitter;
using Lines = std::vector<std::string>;

constexpr std::size_t kMaxLine = LineSplitter::kMaxLine;

constexpr std::size_t kMaxStream = 136 * 1024;

std::string decodeStream(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size() && out.size() < kMaxStream; ++i) {
    if (static_cast<unsigned char>(in[i]) == 0xFE && i + 3 < in.size()) {
      const std::size_t count =
          static_cast<unsigned char>(in[i + 1]) +
          256 * static_cast<std::size_t>(static_cast<unsigned char>(in[i + 2]));
      out.append(count, in[i + 3]);
      i += 3;
    } else {
      out += in[i];
    }
  }
  if (out.size() > kMaxStream) out.resize(kMaxStream);
  return out;
}

// An overlong line as the rules cut it: the longest head that fits with " … [N bytes cut]"
// into kMaxLine bytes, moved back to the lead byte of a UTF-8 sequence it would split.
std::string cutLine(std::string_view line) {
  for (std::size_t keep = kMaxLine; keep > 0; --keep) {
    const std::string marker =
        " \xE2\x80\xA6 [" + std::to_string(line.size() - keep) + " bytes cut]";
    if (keep + marker.size() > kMaxLine) continue;
    std::size_t at = keep;
    if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) {
      for (std::size_t back = 1; back <= 3; ++back) {
        const auto c = static_cast<unsigned char>(line[at - back]);
        if ((c & 0xC0) == 0x80) continue;
        if (c >= 0xC0) at -= back;
        break;
      }
    }
    return std::string(line.substr(0, at)) + " \xE2\x80\xA6 [" + std::to_string(line.size() - at) +
           " bytes cut]";
  }
  return {};
}

// The rules: a line ends at "\n", one "\r" before it is dropped, the rest after the last
// "\n" is one more line; a line over kMaxLine bytes is cut.
Lines expectedLines(std::string_view s) {
  Lines out;
  while (!s.empty()) {
    const std::size_t lf = s.find('\n');
    std::string_view line = s.substr(0, lf);
    s = lf == std::string_view::npos ? std::string_view{} : s.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line.size() > kMaxLine ? cutLine(line) : std::string(line));
  }
  return out;
}

// Deterministic chunk sizes from a hash of the input: mostly small, sometimes large.
class Chunks {
 public:
  explicit Chunks(std::string_view seed) {
    for (const char c : seed) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  }
  std::size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    switch (state_ % 4) {
      case 0:
        return 1 + (state_ >> 8) % 3;
      case 1:
        return 1 + (state_ >> 8) % 64;
      case 2:
        return 1 + (state_ >> 8) % 5000;
      default:
        return 1 + (state_ >> 8) % 70000;
    }
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325;
};

[[noreturn]] void fail(const char* how, const char* what, std::size_t index) {
  std::fprintf(stderr, "line splitter invariant broken: %s: %s at line %zu\n", how, what, index);
  std::abort();
}

// Compares each reported line, as it comes, with the expected ones.
class Checker {
 public:
  Checker(const char* how, const Lines& want) : how_(how), want_(&want) {}
  void operator()(std::string_view line) {
    if (line.size() > kMaxLine) fail(how_, "line over the limit", next_);
    if (line.find('\n') != std::string_view::npos) fail(how_, "line holds a line feed", next_);
    if (next_ == want_->size()) fail(how_, "extra line", next_);
    if (line != (*want_)[next_]) fail(how_, "wrong line", next_);
    ++next_;
  }
  void Done() const {
    if (next_ != want_->size()) fail(how_, "missing line", next_);
  }

 private:
  const char* how_;
  const Lines* want_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string stream = decodeStream(input);
  const Lines want = expectedLines(stream);

  {
    Checker check("fed whole", want);
    const LineSplitter::LineFn add = std::ref(check);
    LineSplitter splitter;
    splitter.Feed(stream, add);
    splitter.Finish(add);
    check.Done();
  }
  {
    Checker check("fed in chunks", want);
    const LineSplitter::LineFn add = std::ref(check);
    LineSplitter splitter;
    Chunks chunks(input);
    for (std::string_view rest = stream; !rest.empty();) {
      const std::size_t n = std::min(chunks.Next(), rest.size());
      splitter.Feed(rest.substr(0, n), add);
      rest.remove_prefix(n);
    }
    splitter.Finish(add);
    check.Done();
  }
  {
    Checker check("read in chunks", want);
    const LineSplitter::LineFn add = std::ref(check);
    LineSplitter splitter;
    Chunks chunks(stream);
    for (std::string_view rest = stream; !rest.empty();) {
      const std::span<char> space = splitter.WritableSpace();
      if (space.empty()) fail("read in chunks", "no space to read into", 0);
      if (splitter.Capacity() > LineSplitter::kMaxBuffer)
        fail("read in chunks", "buffer over 64 KiB", 0);
      const std::size_t n = std::min({chunks.Next(), rest.size(), space.size()});
      std::memcpy(space.data(), rest.data(), n);
      splitter.Commit(n, add);
      rest.remove_prefix(n);
    }
    splitter.Finish(add);
    check.Done();
  }
  return 0;
}
