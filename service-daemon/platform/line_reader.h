#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace platform {

// Splits a byte stream into lines. A line ends at '\n', which is not part of it; one '\r' right before the
// '\n' is dropped too. When the stream ends or a read fails, the bytes after the last '\n' (if any) come out
// as one last line (a '\r' at their end dropped), and then the end or the error. The buffer starts at
// initialBytes, doubles while a line does not fit, up to maxBytes; a buffer of maxBytes holding no '\n' is
// the error "read: token too long", and nothing of that line is returned. The buffer is allocated on the
// first read and falls back to initialBytes whenever it runs empty, so an idle reader holds little memory.
class LineReader {
 public:
  // Reads up to n bytes into buf: a count, 0 at a clean end of stream, or an error.
  using ReadFn = std::function<util::Result<std::size_t>(char* buf, std::size_t n)>;

  LineReader(ReadFn read, std::size_t initialBytes, std::size_t maxBytes);

  struct Next {
    enum class Kind { line, end, failed };
    Kind kind = Kind::end;
    std::string_view line;  // valid until the next call; Kind::line only
    util::Error error;      // Kind::failed only
  };

  // The next line, or the end, or the failure. After end or failure every call returns the same again.
  Next next();

  // True when a whole line is already in the buffer, so next() returns it without reading.
  bool hasBufferedLine() const;

 private:
  // Makes room for more input: moves the unconsumed bytes to the front, grows or shrinks the buffer. False
  // when a full buffer of maxBytes holds no line end.
  bool makeRoom();
  void resize(std::size_t bytes);
  Next takeLine(std::size_t lineEnd, std::size_t nextStart);

  ReadFn readFn;
  std::size_t initialBytes;
  std::size_t maxBytes;
  std::unique_ptr<char[]> buf;  // allocated on first read, uninitialised
  std::size_t size = 0;         // bytes allocated in buf
  std::size_t start = 0;        // first unconsumed byte
  std::size_t end = 0;          // one past the last byte read
  bool finished = false;        // the stream ended or failed; no more reads
  Next last;                    // what next() returns once finished and drained
};

}  // namespace platform
