// Microbenchmarks of the protocol work on the daemon's hot paths: decoding a request line, its canonical
// text, verifying it, and encoding the replies and events that go out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bench/flood_line.h"
#include "protocol/canonical.h"
#include "protocol/hmac.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "protocol/verify.h"

namespace {

constexpr std::string_view kToken = "bench-token-0123456789abcdef";
constexpr std::int64_t kNow = 1700000000;

// A request line as a client sends it (newline and surrounding white space already removed), correctly
// signed.
std::string signedLine(std::string_view cmd, std::string_view payloadJson) {
  std::string unsigned_ = "{\"cmd\":\"" + std::string(cmd) + "\"" +
                          (payloadJson.empty() ? "" : ",\"payload\":" + std::string(payloadJson)) +
                          ",\"ts\":1700000000,\"v\":2}";
  protocol::Decoded d = protocol::decodeLine(unsigned_);
  const protocol::Value& r = d.value;
  std::string sig = protocol::computeSig(
      protocol::signingString(r.find("v"), r.find("ts"), r.find("cmd"), r.find("payload")), kToken);
  return unsigned_.substr(0, unsigned_.size() - 1) + ",\"sig\":\"" + sig + "\"}";
}

const std::string& pingLine() {
  static const std::string line = signedLine("ping", "");
  return line;
}

const std::string& startLine() {
  static const std::string line =
      signedLine("start", "{\"configPath\":\"/home/user/.config/proxy/config.json\",\"mode\":\"tun\"}");
  return line;
}

void BM_DecodeLine(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    protocol::Decoded d = protocol::decodeLine(line);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK_CAPTURE(BM_DecodeLine, ping, pingLine());
BENCHMARK_CAPTURE(BM_DecodeLine, start, startLine());

void BM_StableStringify(benchmark::State& state) {
  protocol::Decoded d = protocol::decodeLine(startLine());
  for (auto _ : state) benchmark::DoNotOptimize(protocol::stableStringify(d.value));
}
BENCHMARK(BM_StableStringify);

void BM_SigningString(benchmark::State& state) {
  protocol::Decoded d = protocol::decodeLine(pingLine());
  const protocol::Value& r = d.value;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        protocol::signingString(r.find("v"), r.find("ts"), r.find("cmd"), r.find("payload")));
  }
}
BENCHMARK(BM_SigningString);

void BM_ComputeSig(benchmark::State& state) {
  std::string message = "{\"cmd\":\"ping\",\"payload\":{},\"ts\":1700000000,\"v\":2}";
  for (auto _ : state) benchmark::DoNotOptimize(protocol::computeSig(message, kToken));
}
BENCHMARK(BM_ComputeSig);

void BM_VerifyRequest(benchmark::State& state, const std::string& line) {
  protocol::Decoded d = protocol::decodeLine(line);
  if (!protocol::verifyRequest(&d.value, kToken, kNow).ok) state.SkipWithError("request does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(protocol::verifyRequest(&d.value, kToken, kNow));
}
BENCHMARK_CAPTURE(BM_VerifyRequest, ping, pingLine());
BENCHMARK_CAPTURE(BM_VerifyRequest, start, startLine());

// The whole of a ping's protocol work as the daemon does it: decode, verify, encode the ok reply.
// What a ping costs in user space: read and verify the line, encode the reply. The general path is what
// every request took before plain ones were read without building values.
void BM_PingProtocolPath(benchmark::State& state) {
  const std::string line = pingLine();
  for (auto _ : state) {
    std::optional<protocol::PlainRequest> plain = protocol::scanPlainRequest(line);
    benchmark::DoNotOptimize(protocol::verifyPlainRequest(*plain, kToken, kNow));
    benchmark::DoNotOptimize(protocol::encodeStatusReply({false, 0, "", "3.0.1+724b94e", 2}));
  }
}
BENCHMARK(BM_PingProtocolPath);

void BM_PingProtocolPathGeneral(benchmark::State& state) {
  const std::string line = pingLine();
  for (auto _ : state) {
    protocol::Decoded d = protocol::decodeLine(line);
    benchmark::DoNotOptimize(protocol::verifyRequest(&d.value, kToken, kNow));
    benchmark::DoNotOptimize(protocol::encodeStatusReply({false, 0, "", "3.0.1+724b94e", 2}));
  }
}
BENCHMARK(BM_PingProtocolPathGeneral);

void BM_ScanPlainRequest(benchmark::State& state) {
  const std::string line = pingLine();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::scanPlainRequest(line));
}
BENCHMARK(BM_ScanPlainRequest);

void BM_EncodeStatusReplyFast(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::encodeStatusReply({true, 81234, "tun", "3.0.1+724b94e", 2}));
  }
}
BENCHMARK(BM_EncodeStatusReplyFast);

void BM_EncodeStatusReply(benchmark::State& state) {
  for (auto _ : state) {
    protocol::Msg data;
    data.set("running", true)
        .set("pid", std::int64_t{81234})
        .set("mode", "tun")
        .set("version", "3.0.1+724b94e");
    data.set("protocol", 2);
    benchmark::DoNotOptimize(protocol::encode(protocol::okReply(std::move(data))));
  }
}
BENCHMARK(BM_EncodeStatusReply);

std::string floodLineWithNewline() {
  std::string line(bench::kFloodLineBytes, ' ');
  bench::formatFloodLine(line.data(), 123456);
  return line + "\n";
}

void BM_EncodeLogEvent(benchmark::State& state) {
  const std::string line = floodLineWithNewline();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::encode(protocol::logEvent(line)));
}
BENCHMARK(BM_EncodeLogEvent);

void BM_EncodeLogEventFast(benchmark::State& state) {
  const std::string line = floodLineWithNewline();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::encodeLogEvent(line));
}
BENCHMARK(BM_EncodeLogEventFast);

// A pump's batch: 64 buffered lines appended into one reused buffer, as sent in one write.
void BM_AppendLogEventBatch64(benchmark::State& state) {
  const std::string line = floodLineWithNewline();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < 64; ++i) protocol::appendLogEvent(out, line);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_AppendLogEventBatch64);

}  // namespace
