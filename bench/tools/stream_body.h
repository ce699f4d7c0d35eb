// The body of a streamed HTTP/1.1 reply as it arrives, for the bench tools that read event
// streams: headers skipped, chunked framing removed when present.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace bench {

// One streamed reply's decoder: Feed appends what can be decoded to `out`; false on a
// malformed reply. `finished` once the last chunk has come (the server ended the stream).
struct BodyDecoder {
  std::string in;
  bool headers_done = false, chunked = false;
  long chunk_left = 0;  // bytes of the current chunk still to come; -1: expecting CRLF
  int status = 0;
  bool finished = false;

  bool Feed(const char* p, std::size_t n, std::string& out) {
    in.append(p, n);
    std::size_t pos = 0;
    if (!headers_done) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) return in.size() < 65536;
      status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
      std::string head = in.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      chunked = head.find("transfer-encoding: chunked") != std::string::npos;
      headers_done = true;
      pos = end + 4;
    }
    if (!chunked) {
      out.append(in, pos, std::string::npos);
      in.clear();
      return true;
    }
    for (;;) {
      if (chunk_left > 0) {
        const std::size_t take = std::min<std::size_t>(chunk_left, in.size() - pos);
        out.append(in, pos, take);
        pos += take;
        chunk_left -= static_cast<long>(take);
        if (chunk_left > 0) break;
        chunk_left = -1;
      }
      if (chunk_left < 0) {
        if (in.size() - pos < 2) break;
        pos += 2;
        chunk_left = 0;
      }
      const std::size_t eol = in.find("\r\n", pos);
      if (eol == std::string::npos) break;
      chunk_left = std::strtol(in.c_str() + pos, nullptr, 16);
      pos = eol + 2;
      if (chunk_left == 0) {
        finished = true;
        break;
      }
    }
    in.erase(0, pos);
    return true;
  }
};

}  // namespace bench
