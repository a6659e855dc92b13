// Runs every seed input of the fuzz targets once, so the targets' properties are checked by the ordinary
// test run, without the fuzzer runtime.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/targets.h"

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

int replay(const std::string& name, Target target) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(SVCD_FUZZ_CORPUS) + "/" + name)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    ++count;
  }
  return count;
}

TEST(FuzzReplay, DecodeVerifyCorpus) { EXPECT_GT(replay("fuzz_decode_verify", fuzz::decodeVerify), 0); }

TEST(FuzzReplay, EncodeCorpus) { EXPECT_GT(replay("fuzz_encode", fuzz::encode), 0); }

TEST(FuzzReplay, FlagsCorpus) { EXPECT_GT(replay("fuzz_flags", fuzz::flags), 0); }

TEST(FuzzReplay, LineReaderCorpus) { EXPECT_GT(replay("fuzz_line_reader", fuzz::lineReader), 0); }

}  // namespace
