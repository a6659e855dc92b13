#include "platform/line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {

namespace {

constexpr std::size_t kFallbackInitialBytes = 4096;

}  // namespace

LineReader::LineReader(ReadFn read, std::size_t initial, std::size_t max)
    : readFn(std::move(read)),
      initialBytes(std::min(initial == 0 ? kFallbackInitialBytes : initial, std::max<std::size_t>(max, 1))),
      maxBytes(std::max<std::size_t>(max, 1)) {}

bool LineReader::hasBufferedLine() const {
  return end > start && std::memchr(buf.get() + start, '\n', end - start) != nullptr;
}

[[gnu::hot]] LineReader::Next LineReader::takeLine(std::size_t lineEnd, std::size_t nextStart) {
  std::size_t len = lineEnd - start;
  if (len > 0 && buf[start + len - 1] == '\r') --len;
  Next out;
  out.kind = Next::Kind::line;
  out.line = std::string_view(buf.get() + start, len);
  start = nextStart;
  return out;
}

void LineReader::resize(std::size_t bytes) {
  std::unique_ptr<char[]> fresh(new char[bytes]);
  if (end > start) std::memcpy(fresh.get(), buf.get() + start, end - start);
  end -= start;
  start = 0;
  buf = std::move(fresh);
  size = bytes;
}

[[gnu::hot]] bool LineReader::makeRoom() {
  if (!buf || (start == end && size > initialBytes)) {
    // First read, or a long line has been consumed: hold no more than an idle reader needs.
    resize(initialBytes);
    return true;
  }
  if (start == end) {
    // Everything is consumed: the next read goes to the front, into memory the last line has just warmed,
    // rather than walking the whole buffer line by line.
    start = end = 0;
    return true;
  }
  // Moving is cheaper than growing; do it when the buffer is full or mostly consumed.
  if (start > 0 && (end == size || start > size / 2)) {
    std::memmove(buf.get(), buf.get() + start, end - start);
    end -= start;
    start = 0;
  }
  if (end < size) return true;
  if (size >= maxBytes) return false;
  resize(std::min(size * 2, maxBytes));
  return true;
}

[[gnu::hot]] LineReader::Next LineReader::next() {
  for (;;) {
    if (end > start) {
      const char* nl = static_cast<const char*>(std::memchr(buf.get() + start, '\n', end - start));
      if (nl != nullptr) {
        std::size_t at = static_cast<std::size_t>(nl - buf.get());
        return takeLine(at, at + 1);
      }
      if (finished) return takeLine(end, end);
    }
    if (finished) return last;
    if (!makeRoom()) {
      // Nothing of the over-long line is handed out, and nothing after it is read.
      start = end;
      finished = true;
      last.kind = Next::Kind::failed;
      last.error = util::Error::failure("read: token too long");
      continue;
    }
    util::Result<std::size_t> got = readFn(buf.get() + end, size - end);
    if (!got.ok()) {
      finished = true;
      last.kind = Next::Kind::failed;
      last.error = got.error();
    } else if (got.value() == 0) {
      finished = true;
      last.kind = Next::Kind::end;
    } else {
      end += std::min(got.value(), size - end);
    }
  }
}

}  // namespace platform
