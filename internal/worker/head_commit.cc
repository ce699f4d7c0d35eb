/*
 * Finds the commit a clone has checked out by parsing its .git directory, with zlib to unpack the
 * data. HEAD holds a hash or leads to one through resolveRef; Objects turns that hash into the
 * object's bytes, from a loose file or a pack; subjectOf and CleanSubject reduce the message to
 * one line that can be shown. Pack entries may be deltas against other objects, so Read and
 * readPackedFd call each other and pass along one depth count that bounds the recursion.
 */
#include "internal/worker/head_commit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "internal/base/hex.h"

namespace korvane::worker {
namespace {

namespace fs = std::filesystem;
using model::Result;

// Objects bigger than this are not commits worth reading (and deltas of them no better).
constexpr std::size_t kMaxObject = 4 << 20;
// An entry at depth d was reached through d deltas, so 64 deltas in a row are followed and a 65th
// is refused.
constexpr int kMaxDeltaChain = 64;

// Null means the file could not be opened, which callers take as "look elsewhere" or turn into
// their own error; an empty file gives an empty string.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// HEAD and ref files end in a line feed, which would make a hash 41 characters long and fail
// isHash.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.remove_suffix(1);
  return s;
}

// Read splits a hash by position and findInIndex parses it as hex, so both lean on this check.
bool isHash(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The hash a ref names: its loose file, else its line in packed-refs; symbolic refs followed.
Result<std::string> resolveRef(const fs::path& git, std::string ref, int depth = 0) {
  // Refs that point at each other would otherwise recurse without end.
  if (depth > 5) return model::Fail("too many symbolic refs");
  if (ref.find("..") != std::string::npos) return model::Fail("bad ref " + ref);
  // The loose file comes first because git leaves the old line in packed-refs when a ref moves on.
  if (std::optional<std::string> text = readFile(git / ref)) {
    const std::string_view line = trimLine(*text);
    if (line.starts_with("ref: ")) return resolveRef(git, std::string(line.substr(5)), depth + 1);
    if (isHash(line)) return std::string(line);
    return model::Fail("bad ref file " + ref);
  }
  if (std::optional<std::string> packed = readFile(git / "packed-refs")) {
    std::istringstream lines(*packed);
    for (std::string l; std::getline(lines, l);) {
      // A '^' line gives the commit behind the annotated tag on the line above and names no ref
      // itself.
      if (l.empty() || l[0] == '#' || l[0] == '^') continue;
      const std::size_t space = l.find(' ');
      // The hash fills indexes 0 to 39, so the blank stands at 40 and the name starts at 41.
      // Testing the blank first also keeps substr(41) within the line.
      if (space == 40 && trimLine(std::string_view(l).substr(41)) == ref &&
          isHash(l.substr(0, 40))) {
        return l.substr(0, 40);
      }
    }
  }
  return model::Fail("ref " + ref + " not found");
}

// Inflates a zlib stream read from `fd` at `offset`; at most `limit` bytes out.
Result<std::string> inflateAt(int fd, std::uint64_t offset, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return model::Fail("zlib init failed");
  std::string out;
  std::array<unsigned char, 16384> in{};
  std::array<unsigned char, 65536> chunk{};
  int rc = Z_OK;
  // A pack does not store an entry's compressed length, so blocks are read until zlib reports the
  // stream's end; the last block may run into the next entry.
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      const ssize_t n = ::pread(fd, in.data(), in.size(), static_cast<off_t>(offset));
      if (n <= 0) break;
      offset += static_cast<std::uint64_t>(n);
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = chunk.data();
    z.avail_out = chunk.size();
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    if (out.size() > limit) break;
  }
  inflateEnd(&z);
  // Reached by a read that ended early, by corrupt data and by too much output alike, after
  // inflateEnd has freed zlib's state.
  if (rc != Z_STREAM_END || out.size() > limit) return model::Fail("bad or oversized object");
  return out;
}

Result<std::string> inflateAll(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return model::Fail("zlib init failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<unsigned char, 65536> chunk{};
  int rc = Z_OK;
  // Input that is cut short leaves the loop with Z_BUF_ERROR and oversized output leaves it by its
  // length; both then fail the test below.
  while (rc == Z_OK && out.size() <= limit) {
    z.next_out = chunk.data();
    z.avail_out = chunk.size();
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    if (rc == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || out.size() > limit) return model::Fail("bad or oversized object");
  return out;
}

// A variable-length size of a delta: seven bits a byte, low first.
std::optional<std::uint64_t> deltaSize(std::string_view d, std::size_t& at) {
  // The high bit says that another byte follows: 0xE8 0x07 gives 0x68 + (7 << 7) = 1000. `at` ends
  // up behind the last byte read.
  std::uint64_t v = 0;
  for (int shift = 0; at < d.size() && shift < 64; shift += 7) {
    const auto c = static_cast<unsigned char>(d[at++]);
    v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
    if ((c & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Rebuilds an object from its base. The delta opens with the sizes of base and result, followed by
// instructions that either copy a range of the base or insert bytes carried in the delta.
Result<std::string> applyDelta(std::string_view base, std::string_view delta) {
  std::size_t at = 0;
  const std::optional<std::uint64_t> src = deltaSize(delta, at);
  const std::optional<std::uint64_t> dst = deltaSize(delta, at);
  // A different base size means the delta belongs to another base. The result size is checked
  // before it is used to reserve memory.
  if (!src || !dst || *src != base.size() || *dst > kMaxObject) return model::Fail("bad delta");
  std::string out;
  out.reserve(static_cast<std::size_t>(*dst));
  while (at < delta.size()) {
    const auto op = static_cast<unsigned char>(delta[at++]);
    // A copy: the low four bits tell which offset bytes follow, the next three which size bytes,
    // and absent bytes are zero. So 0x91 0x0A 0x05 copies 5 bytes from offset 10.
    if (op & 0x80) {
      std::uint64_t off = 0, size = 0;
      for (int i = 0; i < 4; ++i) {
        if (op & (1 << i)) {
          if (at >= delta.size()) return model::Fail("bad delta");
          off |= static_cast<std::uint64_t>(static_cast<unsigned char>(delta[at++])) << (8 * i);
        }
      }
      for (int i = 0; i < 3; ++i) {
        if (op & (0x10 << i)) {
          if (at >= delta.size()) return model::Fail("bad delta");
          size |= static_cast<std::uint64_t>(static_cast<unsigned char>(delta[at++])) << (8 * i);
        }
      }
      // A copy of nothing would be pointless, so the format uses size 0 for 65536 bytes.
      if (size == 0) size = 0x10000;
      if (off + size > base.size()) return model::Fail("bad delta");
      out.append(base.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(size)));
    } else if (op != 0) {
      // For an insert the instruction byte is itself the count, 1 to 127.
      if (at + op > delta.size()) return model::Fail("bad delta");
      out.append(delta.substr(at, op));
      at += op;
    } else {
      return model::Fail("bad delta");
    }
  }
  // Instructions can each be in range and still add up to the wrong length.
  if (out.size() != *dst) return model::Fail("bad delta");
  return out;
}

// The type numbers are those of pack entry headers, so readPackedFd stores them unchanged.
struct Object {
  int type = 0;  // 1 commit, 2 tree, 3 blob, 4 tag
  std::string data;
};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Looks up objects by hash in one .git directory. Nothing is cached: each lookup reads the files
// again.
class Objects {
 public:
  explicit Objects(fs::path git) : git_(std::move(git)) {}

  Result<Object> Read(const std::string& hash, int depth = 0) {
    if (depth > kMaxDeltaChain) return model::Fail("delta chain too long");
    if (std::optional<std::string> loose =
            readFile(git_ / "objects" / hash.substr(0, 2) / hash.substr(2))) {
      // A loose object is "<type> <size>", a zero byte and the content. The 64 spare bytes leave
      // room for that header beside content of the full kMaxObject.
      Result<std::string> raw = inflateAll(*loose, kMaxObject + 64);
      if (!raw) return std::unexpected(raw.error());
      const std::size_t nul = raw->find('\0');
      if (nul == std::string::npos) return model::Fail("bad loose object");
      const std::string_view head = std::string_view(*raw).substr(0, nul);
      const int type = head.starts_with("commit ") ? 1
                       : head.starts_with("tree ") ? 2
                       : head.starts_with("blob ") ? 3
                       : head.starts_with("tag ")  ? 4
                                                   : 0;
      return Object{type, raw->substr(nul + 1)};
    }
    std::error_code ec;
    // With `ec`, a missing pack directory gives an empty loop and the "not found" below instead of
    // an exception.
    for (const fs::directory_entry& e : fs::directory_iterator(git_ / "objects" / "pack", ec)) {
      if (e.path().extension() != ".idx") continue;
      std::optional<std::uint64_t> offset = findInIndex(e.path(), hash);
      if (!offset) continue;
      fs::path pack = e.path();
      pack.replace_extension(".pack");
      // The first index that lists the hash decides; if its pack cannot be read, that error is
      // returned and no other pack is tried.
      return readPacked(pack, *offset, depth);
    }
    return model::Fail("object " + hash + " not found");
  }

 private:
  // The entry's offset in the pack, by binary search in the index. Null covers both an absent hash
  // and an index that cannot be used, and Read then goes on to the next one.
  std::optional<std::uint64_t> findInIndex(const fs::path& idx_path, const std::string& hash) {
    std::optional<std::string> idx_text = readFile(idx_path);
    if (!idx_text || idx_text->size() < 8 + 256 * 4) return std::nullopt;
    const auto* idx = reinterpret_cast<const unsigned char*>(idx_text->data());
    if (std::memcmp(idx, "\377tOc", 4) != 0 || be32(idx + 4) != 2) return std::nullopt;
    std::array<unsigned char, 20> want{};
    for (std::size_t i = 0; i < 20; ++i) {
      // The index holds raw 20-byte names, so "a3" becomes 0xA3. std::stoi throws on text that is
      // not hex, hence the need for a checked hash.
      want[i] = static_cast<unsigned char>(std::stoi(hash.substr(2 * i, 2), nullptr, 16));
    }
    const unsigned char* fanout = idx + 8;
    // Fanout entry b counts the objects whose first byte is at most b, so the last entry is the
    // total.
    const std::uint32_t n = be32(fanout + 255 * 4);
    const std::size_t names = 8 + 256 * 4;
    // Each object takes 20 bytes of name and 4 of checksum before the offsets begin.
    const std::size_t offsets = names + std::size_t{n} * 24;
    if (idx_text->size() < offsets + std::size_t{n} * 4) return std::nullopt;
    // For first byte 3 the search runs from fanout[2] up to but not including fanout[3]; byte 0
    // has no entry before it.
    std::uint32_t lo = want[0] == 0 ? 0 : be32(fanout + (want[0] - 1) * 4);
    std::uint32_t hi = be32(fanout + want[0] * 4);
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const int cmp = std::memcmp(idx + names + std::size_t{mid} * 20, want.data(), 20);
      if (cmp == 0) {
        const std::uint32_t off = be32(idx + offsets + std::size_t{mid} * 4);
        if ((off & 0x80000000u) == 0) return off;
        // With the high bit set, the other 31 bits are an index into a table of 8-byte offsets
        // behind the 4-byte ones.
        const std::size_t large = offsets + std::size_t{n} * 4 + std::size_t{off & 0x7fffffffu} * 8;
        if (idx_text->size() < large + 8) return std::nullopt;
        return (std::uint64_t{be32(idx + large)} << 32) | be32(idx + large + 4);
      }
      if (cmp < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return std::nullopt;
  }

  // Owns the descriptor, so that readPackedFd can return from anywhere without closing it.
  Result<Object> readPacked(const fs::path& pack, std::uint64_t offset, int depth) {
    const int fd = ::open(pack.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return model::Fail("cannot open " + pack.filename().string());
    Result<Object> out = readPackedFd(fd, pack, offset, depth);
    ::close(fd);
    return out;
  }

  Result<Object> readPackedFd(int fd, const fs::path& pack, std::uint64_t offset, int depth) {
    if (depth > kMaxDeltaChain) return model::Fail("delta chain too long");
    // Enough for the type and size bytes plus the 20-byte hash or the distance of a delta's base.
    // Near the end of the file fewer bytes may arrive, so `n` sets the limit.
    std::array<unsigned char, 32> head{};
    const ssize_t n = ::pread(fd, head.data(), head.size(), static_cast<off_t>(offset));
    if (n < 2) return model::Fail("bad pack entry");
    std::size_t at = 0;
    unsigned char c = head[at++];
    // The first byte holds a "more" bit, three type bits and the low four size bits; later bytes
    // add seven each. 0x95 0x0A is type 1 with size 5 + (10 << 4) = 165.
    const int type = (c >> 4) & 7;
    std::uint64_t size = c & 15;
    for (int shift = 4; (c & 0x80) && at < static_cast<std::size_t>(n); shift += 7) {
      c = head[at++];
      size |= static_cast<std::uint64_t>(c & 0x7f) << shift;
    }
    // For a delta this is the delta's own size; applyDelta checks that of the result.
    if (size > kMaxObject) return model::Fail("object too big");
    if (type >= 1 && type <= 4) {
      Result<std::string> data = inflateAt(fd, offset + at, static_cast<std::size_t>(size));
      if (!data) return std::unexpected(data.error());
      return Object{type, std::move(*data)};
    }
    Result<Object> base = model::Fail("bad pack entry type");
    if (type == 6) {  // a delta against the entry this far before it
      c = head[at++];
      std::uint64_t back = c & 0x7f;
      while ((c & 0x80) && at < static_cast<std::size_t>(n)) {
        c = head[at++];
        // The added one keeps longer forms from repeating shorter ones: 0x7F is 127 and 0x80 0x00
        // is 128.
        back = ((back + 1) << 7) | (c & 0x7f);
      }
      // Zero would name this entry itself, and more than `offset` a place before the file's start.
      if (back == 0 || back > offset) return model::Fail("bad delta base");
      base = readPackedFd(fd, pack, offset - back, depth + 1);
    } else if (type == 7) {  // a delta against the object of this hash
      if (at + 20 > static_cast<std::size_t>(n)) return model::Fail("bad pack entry");
      // The base may be loose or in another pack, so the search starts over with Read.
      base = Read(
          base::HexEncode(std::string_view(reinterpret_cast<const char*>(head.data() + at), 20)),
          depth + 1);
      at += 20;
    }
    if (!base) return std::unexpected(base.error());
    Result<std::string> delta = inflateAt(fd, offset + at, static_cast<std::size_t>(size));
    if (!delta) return std::unexpected(delta.error());
    Result<std::string> data = applyDelta(base->data, *delta);
    if (!data) return std::unexpected(data.error());
    // A delta has no object type of its own; it takes the one found at the end of its chain.
    return Object{base->type, std::move(*data)};
  }

  fs::path git_;
};

// The first paragraph of a commit message on one line, as git's "%s" shows it.
std::string subjectOf(std::string_view commit) {
  // The first blank line ends the commit's header fields; without one there is no message and the
  // subject is empty.
  const std::size_t body = commit.find("\n\n");
  if (body == std::string_view::npos) return {};
  std::string_view message = commit.substr(body + 2);
  while (message.starts_with("\n")) message.remove_prefix(1);
  const std::size_t end = message.find("\n\n");
  std::string_view paragraph = message.substr(0, end);
  std::string out;
  for (char ch : trimLine(paragraph)) {
    if (ch == '\n') {
      // "Fix a\nlong line" becomes "Fix a long line"; a blank already in front of the line feed is
      // not doubled.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (ch != '\r') {
      out += ch;
    }
  }
  return out;
}

// The length of the UTF-8 sequence at the start of `s` when it is a valid one; 0 otherwise.
std::size_t validSequence(std::string_view s) {
  // `s` must not be empty, since its first byte is read unconditionally.
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  // The range of the second byte, narrowed below for some leads: 0xE0 and 0xF0 would otherwise
  // allow overlong forms, and 0xF4 values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string CleanSubject(std::string_view subject) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  while (!subject.empty()) {
    std::size_t n = validSequence(subject);
    const unsigned char c = static_cast<unsigned char>(subject[0]);
    const bool control = n == 1 && ((c < 0x20 && c != '\t') || c == 0x7F);
    // An invalid byte is replaced alone and the scan resumes at the next one, so a broken
    // three-byte sequence can yield three replacement characters.
    const std::string_view piece = n == 0 || control ? kReplacement : subject.substr(0, n);
    // The limit applies to the output, where a bad byte grows to three: 600 of them give 166
    // replacements, 498 bytes, as one more would make 501.
    if (out.size() + piece.size() > kMaxSubject) break;
    out += piece;
    subject.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

Result<HeadCommit> ReadHeadCommit(const std::string& dir) {
  const fs::path git = fs::path(dir) / ".git";
  std::optional<std::string> head = readFile(git / "HEAD");
  if (!head) return model::Fail("no .git/HEAD");
  const std::string_view line = trimLine(*head);
  // HEAD names a branch's ref, or holds the hash itself when detached.
  Result<std::string> hash = line.starts_with("ref: ")
                                 ? resolveRef(git, std::string(line.substr(5)))
                             : isHash(line) ? Result<std::string>(std::string(line))
                                            : model::Fail("bad .git/HEAD");
  if (!hash) return std::unexpected(hash.error());
  Objects objects(git);
  Result<Object> commit = objects.Read(*hash);
  if (!commit) return std::unexpected(commit.error());
  if (commit->type != 1) return model::Fail("HEAD is not a commit");
  return HeadCommit{.hash = *hash, .subject = CleanSubject(subjectOf(commit->data))};
}

}  // namespace korvane::worker
