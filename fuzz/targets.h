#pragma once

#include <cstddef>
#include <cstdint>

// The fuzz targets as plain functions, so that the seed corpora also run as ordinary tests without the
// fuzzer runtime. Each returns 0 and aborts, after a line on standard error, when a property fails.
namespace fuzz {

// Decodes the input as a request line and as a JSON value, checks that canonical text is stable under a
// second decoding and that the outgoing string escapes read back, then verifies the request; a line the plain
// request reader takes must decode to the same members and get the same verdicts.
int decodeVerify(const std::uint8_t* data, std::size_t size);

// Builds an outgoing message from the input bytes and checks that its line decodes back to the same values.
int encode(const std::uint8_t* data, std::size_t size);

// Splits the input at NUL bytes into an argument vector and parses it as the daemon's command line; checks
// that the outcome is one of the allowed shapes and that parsing again gives the same.
int flags(const std::uint8_t* data, std::size_t size);

// Feeds a stream to the connection line reader in reads whose sizes, buffer limits and ending the input's
// first bytes choose; checks the lines against the stream's own lines and the too-long rule.
int lineReader(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
